// Folders of the host read by name: what the drive mapping of disc/ needs
// of the system to walk a copied or mounted disc.
//
// A folder argument is a folder held by host_hold_folder (POSIX only) or
// IN_HERE (platform/infile.h) for the current folder; relative paths
// start from it, as in_open_at's do. Every function that can fail gives 0
// or the system's error number (errno on POSIX, the nearest errno value
// on Windows), so that the caller decides what a reason means.
#ifndef HALVORN_PLATFORM_HOSTDIR_H
#define HALVORN_PLATFORM_HOSTDIR_H

#include <cstddef>
#include <string>
#include <vector>

#include "platform/infile.h"

// The form under which two entry names are the same entry.
typedef std::string (*HostNameKey)(const char *name, size_t len);

// Finds name in folder dir (relative to folder): dir + separator + name
// when something is under that name, else the entry of dir, "." and ".."
// aside, whose key is key(name), the first in byte order of the entries'
// names when several are. The separator is "/" on POSIX and "\\" on
// Windows. 0 with *path set; ENOENT when nothing matches; the reason dir
// cannot be opened as a folder otherwise (ENOENT or ENOTDIR for one that
// is not there, EACCES and the like for one that is refused; Windows
// gives ENOENT for every folder it cannot list).
int host_find_entry(int folder, const std::string &dir, const std::string &name, HostNameKey key,
                    std::string *path);

// Holds the folder path open so that names relative to it stay right
// however the program changes folder afterwards: 0 with *folder set, or
// the reason (ENOTDIR when path is not a folder). POSIX only; every held
// folder ends in exactly one host_release_folder.
int host_hold_folder(const std::string &path, int *folder);
void host_release_folder(int folder);

// True when the system finds something under path, following links, that
// is not a folder: a file, a device, a FIFO.
bool host_names_nonfolder(const std::string &path);

// The names of the entries of folder path ("." and ".." aside), in byte
// order, in *names: 0, or the reason path cannot be listed (ENOTDIR for
// one that is not a folder).
int host_list_folder(const std::string &path, std::vector<std::string> *names);

#endif
