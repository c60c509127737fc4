#pragma once
// Where the program keeps its own files, server_config.json and server.log:
// beside the executable while that folder can be written, otherwise in the
// user's own folders (Windows %LOCALAPPDATA%\Velorift; Linux the XDG config
// folder for the settings and the XDG state folder for the log). A program
// unpacked under C:\Program Files runs as a user who cannot write there, and
// must neither lose its log nor make a new access key at every start.
#include <optional>
#include <string>
#include <vector>

namespace velorift {

// What the choice rests on.
struct AppFolders {
  std::string exeDir;  // empty when the executable's path cannot be had (then the working folder)
  bool exeDirWritable = false;
  std::optional<std::string> userSettingsDir;  // nullopt when the user's home cannot be had
  std::optional<std::string> userStateDir;
};

// One place a file may live.
struct FilePlace {
  std::string dir;   // its folder ("" for the working folder)
  std::string path;  // the file
  bool userFolder = false;  // the user's folder, created when a save needs it
};

// The settings file's places in order of precedence: it is read from the
// first that holds a file, and saved to the first that takes the save. Beside
// the executable comes first while that folder can be written; otherwise the
// user's folder comes first, since it then holds the newer saves, and the
// file beside the executable is still read (its key is kept) when the user's
// folder holds none.
std::vector<FilePlace> settingsFilePlaces(const AppFolders& f);
// The log's one place: beside the executable when that folder can be
// written, otherwise the user's state folder.
FilePlace logFilePlace(const AppFolders& f);
// The activity-log line that says the user's folders are in use and names
// them; nullopt while the executable's folder can be written.
std::optional<std::string> userFolderNote(const AppFolders& f);

// This process's folders, gathered at the first call (the write test
// creates and removes a file beside the executable) and fixed from then on.
const AppFolders& currentAppFolders();

}  // namespace velorift
