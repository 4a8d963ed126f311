#pragma once
// The one export of the extraction library "7zDec.dll" (loaded with dlopen by
// its full path; see setup/install/SetupResources.h).
//
// ExtractFiles unpacks the 7z archive `archivePath` below the folder
// `destination` (which must exist), with the archive's relative paths, before
// it returns. Folders, files and symbolic links are made; permission bits are
// kept without set-id bits; owners are not. An entry with an absolute path, a
// ".." part, or a path through a link on disk is refused. `onFile`, when not
// null, is called with each file's or link's archive path before it is written.
// Paths are UTF-8. Answers 0 when every entry was written, else the number of
// entries that failed (-1 when the archive cannot be read at all).
#ifdef __cplusplus
extern "C" {
#endif

typedef void (*ExtractFilesCallback)(const char* name);
typedef int (*ExtractFilesFunction)(const char* archivePath, const char* destination, ExtractFilesCallback onFile);

__attribute__((visibility("default"))) int ExtractFiles(const char* archivePath, const char* destination,
                                                        ExtractFilesCallback onFile);

#ifdef __cplusplus
}
#endif
