// SPDX-License-Identifier: MIT
// The folder attachments are saved in. Every file is created new inside it, relative to the
// folder itself, never through a symbolic link and never over an existing file; a file
// appears under its name only once it is complete.
#pragma once

#include <string>
#include <string_view>

namespace mirvo::decoding {

class AttachmentFolder {
 public:
  // Opens the folder at `path` (never creating it); Error() tells whether that worked.
  explicit AttachmentFolder(std::string_view path);
  ~AttachmentFolder();
  AttachmentFolder(const AttachmentFolder&) = delete;
  AttachmentFolder& operator=(const AttachmentFolder&) = delete;

  // The errno of the last failure, 0 while there was none.
  [[nodiscard]] int Error() const { return error_; }

  // A new file under a temporary name, written in pieces, then kept under a safe name.
  class File {
   public:
    File() = default;
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    ~File();  // a file not kept is removed

    [[nodiscard]] bool Open() const { return fd_ >= 0; }
    // Appends `bytes`; false, with the folder's Error() set, when they could not be written.
    bool Write(std::string_view bytes);
    // Gives the file `safeName`, or "name (2).ext", "name (3).ext", ... when that is taken;
    // returns its absolute path, or empty with the folder's Error() set.
    std::string Keep(std::string_view safeName);

   private:
    friend class AttachmentFolder;
    void Discard();
    AttachmentFolder* folder_ = nullptr;
    int fd_ = -1;
    std::string temporary_;
  };

  // A file created new in the folder, mode 0600; not Open(), with Error() set, on failure.
  File Create();

 private:
  int dir_ = -1;
  std::string path_;  // absolute, without a trailing "/"
  int error_ = 0;
};

}  // namespace mirvo::decoding
