#pragma once
// The narrow interface through which every other subsystem reaches the OS.
// Implementations live in posix/ (Linux) and win32/ (Windows); CMake picks one.
// Logic code includes only this header, never an OS header.
#include "platform/system.h"   // executable path, environment, local time, random, files
#include "platform/host.h"     // Remote Desktop port setting, interfaces, HTTP GET, startup entry
#include "platform/process.h"  // child processes, termination signals
#include "platform/desktop.h"  // tray icon, balloons, message loop, control window
#include "platform/udp.h"      // batched UDP datagram I/O for the tunnel engine
#include "platform/signals.h"  // SIGINT/SIGTERM (console and service stops)
#include "platform/instance.h" // one running copy per user
#include "platform/folder.h"   // folder listing, current and executable folder
#include "platform/console.h"  // whether the console is this process's alone
