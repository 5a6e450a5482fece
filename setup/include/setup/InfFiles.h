// InfFiles: the INF files beside the setup program, found and loaded.
//
//   TInfSet set;
//   FindInfFiles(L"/path/to/setup/", &log, set);   // raises EInfFileName / EInf
//   set.Base->ProductNamesAsString();
//
// One file is a base INF alone; three files are a set "<name>.inf",
// "<name>_ext.inf" and "<name>_comp.inf" (any letter case, same name).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "setup/DrvInfo.h"
#include "setup/log.h"

struct TInfSet {
    std::unique_ptr<TInf> Base, Ext, Comp;  // Ext and Comp empty with one file
};

// The names of the "*.inf" entries of Folder (not of its subfolders), in
// the order of their lower-cased names.
std::vector<std::wstring> ListInfFiles(const std::wstring& Folder);

// Which of three names are base, extension and component; false when they
// do not form one set. Idx receives the three indexes into Names.
bool ClassifyInfNames(const std::vector<std::wstring>& Names, int (&Idx)[3]);

// Lists, logs, classifies and loads; on a failure nothing stays loaded in
// Set and the exception passes on.
void FindInfFiles(const std::wstring& Folder, TLog* Log, TInfSet& Set);

// Raises EInf when Inf is empty ("Not a valid INF file.") or not of the
// class named ClassName; returns Inf.
std::unique_ptr<TInf> CheckInfType(std::unique_ptr<TInf> Inf, const std::wstring& FileName,
                                   const std::wstring& ClassName);
