#pragma once

#include <QString>

#include <cstdint>

// Patch files: "ENDSLEY/BSDIFF43", the new size (offtout form) and one bzip2 stream of bsdiff records.
// Every operation returns 0 on success and -1 on failure, with a log line naming the cause.
class UpgradePkgPatch {
public:
    UpgradePkgPatch();
    ~UpgradePkgPatch();

    // Writes the patch that turns the old bytes into the new bytes. A file left behind by a failure is
    // incomplete and must not be used.
    static int generatePatchFile(const uint8_t* oldData, int64_t oldSize, const uint8_t* newData,
                                 int64_t newSize, const QString& patchFile);
    // The same from two files. The records pass through a spool file beside the patch, so that the old file,
    // a window of the new one and the match table are let go before bzip2 takes its work space.
    static int generatePatchFile(const QString& oldFile, const QString& newFile, const QString& patchFile);
    // Applies a patch file to the old file and writes the new file. Patches for more than 1 GiB are refused.
    static int generateNewFile(const QString& oldFile, const QString& newFile, const QString& patchFile);
};
