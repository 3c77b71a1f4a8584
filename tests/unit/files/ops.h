// Short calls of the file operations for the tests.
#pragma once

#include <cstdint>
#include <string>

#include "sidecar/sidecar.h"

namespace filestest {

namespace sb = sandbox::v1;

// Wraps each sidecar file handler so a test can call it with plain arguments instead of building
// the request message. It holds a reference, so the Sidecar must outlive the Ops.
struct Ops {
  sidecar::Sidecar& s;

  sb::Response stat(const std::string& p) {
    sb::StatRequest r;
    r.set_path(p);
    // Every wrapper passes the same fixed "1" as the handler's first argument, so no test varies
    // it.
    return s.handleStat("1", r);
  }
  sb::Response readDir(const std::string& p) {
    sb::ReadDirRequest r;
    r.set_path(p);
    return s.handleReadDir("1", r);
  }
  sb::Response read(const std::string& p, int64_t offset, int64_t size) {
    sb::ReadFileRequest r;
    r.set_path(p);
    r.set_offset(offset);
    r.set_size(size);
    return s.handleReadFile("1", r);
  }
  sb::Response write(const std::string& p, int64_t offset, const std::string& data) {
    sb::WriteFileRequest r;
    r.set_path(p);
    r.set_offset(offset);
    r.set_data(data);
    return s.handleWriteFile("1", r);
  }
  sb::Response create(const std::string& p, uint32_t mode) {
    sb::CreateFileRequest r;
    r.set_path(p);
    r.set_mode(mode);
    return s.handleCreateFile("1", r);
  }
  sb::Response mkdir(const std::string& p, uint32_t mode) {
    sb::MkDirRequest r;
    r.set_path(p);
    r.set_mode(mode);
    return s.handleMkDir("1", r);
  }
  // isDir tells the handler which kind of entry to expect; the dangling-link tests pass false to
  // delete a link.
  sb::Response remove(const std::string& p, bool isDir) {
    sb::RemoveRequest r;
    r.set_path(p);
    r.set_is_dir(isDir);
    return s.handleRemove("1", r);
  }
  // The confinement tests expect a refused path on either side, source or destination, to fail the
  // whole rename.
  sb::Response rename(const std::string& from, const std::string& to) {
    sb::RenameRequest r;
    r.set_from_path(from);
    r.set_to_path(to);
    return s.handleRename("1", r);
  }
  sb::Response truncate(const std::string& p, int64_t size) {
    sb::TruncateRequest r;
    r.set_path(p);
    r.set_size(size);
    return s.handleTruncate("1", r);
  }
};

}  // namespace filestest
