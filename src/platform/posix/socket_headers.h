#pragma once
// The socket headers the shared platform sources need.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
