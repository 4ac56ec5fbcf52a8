// Zip archives of shard files: one Deflate entry per file, named by the
// file's base name, with its permission bits and modification time.
#pragma once

#include <string>
#include <vector>

#include "seriescache/errors.h"

struct zip;

namespace seriescache {

// Writes a new archive at `zip_path` (replacing any earlier one) holding
// `files`, and fsyncs it before returning.
Error ZipFlatFiles(const std::string& zip_path, const std::vector<std::string>& files);
// Adds one file to an open archive under its base name.
Error AddFileToZip(struct zip* archive, const std::string& file_path);
// Extracts the entry named exactly `entry` into `out_path` (created or
// truncated with the entry's permission bits, 0777 at most) and fsyncs it;
// a symbolic link at `out_path` is an error. A damaged or
// missing archive or entry is a format error; a failure of the file system
// a passing one.
Error UnFileFromZip(const std::string& zip_path, const std::string& entry, const std::string& out_path);

}  // namespace seriescache
