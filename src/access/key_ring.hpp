#pragma once
// The keys in force, read from their file at start-up and again on request (SIGHUP). A request
// takes the set in force when it starts and keeps it to its end, so a reload never changes the
// answer to a request already running, and no connection is dropped for it.
//
// Used on the io_context's one thread only.

#include <memory>
#include <string>

#include "access/key_file.hpp"
#include "platform/error/error.hpp"

namespace quillery::access {

class KeyRing {
 public:
  // Reads the file; the error names the file and the faulty line.
  static Result<std::shared_ptr<KeyRing>> Open(std::string path);

  const std::string& path() const { return path_; }
  std::shared_ptr<const KeySet> current() const { return keys_; }

  // Reads the file again. On an error the keys in force stay as they are.
  Status reload();

 private:
  KeyRing(std::string path, std::shared_ptr<const KeySet> keys)
      : path_(std::move(path)), keys_(std::move(keys)) {}

  std::string path_;
  std::shared_ptr<const KeySet> keys_;
};

}  // namespace quillery::access
