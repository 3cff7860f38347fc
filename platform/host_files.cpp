#include "platform/host_files.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "sys/sys.h"

namespace zvx {

// What the host and its files share: the files being written and the bytes written.
struct HostFiles::Book {
  std::vector<Stream*> writing;
  std::uint64_t bytes_written = 0;
};

namespace {

// A descriptor as a stream's file. With `stops`, reads wait in poll() together with the stop
// pipe, so a stop signal ends a waiting read as the end of the input.
class FdFile final : public RawFile {
 public:
  FdFile(int fd, bool owned, const StopSignals* stops, std::shared_ptr<HostFiles::Book> book)
      : fd_(fd), owned_(owned), stops_(stops), book_(std::move(book)) {}
  ~FdFile() override { close(); }
  long read(std::uint8_t* buffer, std::size_t size) override {
    if (fd_ < 0) return -1;
    for (;;) {
      if (stops_ != nullptr) {
        if (stops_->raised()) return 0;
        pollfd fds[2] = {{fd_, POLLIN, 0}, {stops_->fd(), POLLIN, 0}};
        if (sys::poll(fds, stops_->fd() >= 0 ? 2 : 1, -1) < 0) return -1;
        if (stops_->raised()) return 0;
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      }
      const ssize_t n = sys::read(fd_, buffer, size);
      if (n < 0) {
        if (errno == EAGAIN) continue;
        return -1;
      }
      return static_cast<long>(n);
    }
  }
  bool write(const std::uint8_t* buffer, std::size_t size) override {
    book_->bytes_written += size;
    return fd_ >= 0 && sys::write_all(fd_, buffer, size);
  }
  bool close() override {
    if (fd_ < 0) return true;
    const int fd = fd_;
    fd_ = -1;
    if (!owned_) return true;
    return sys::close(fd);
  }

 private:
  int fd_;
  bool owned_;
  const StopSignals* stops_;
  std::shared_ptr<HostFiles::Book> book_;
};

// A file the program writes, in the book while it is open.
class WrittenFile final : public Stream {
 public:
  WrittenFile(std::unique_ptr<RawFile> file, std::shared_ptr<HostFiles::Book> book)
      : Stream(std::move(file), TextMode::dos_text), book_(std::move(book)) {
    book_->writing.push_back(this);
  }
  ~WrittenFile() override {
    auto& w = book_->writing;
    w.erase(std::remove(w.begin(), w.end(), this), w.end());
  }
  WrittenFile(const WrittenFile&) = delete;
  WrittenFile& operator=(const WrittenFile&) = delete;

 private:
  std::shared_ptr<HostFiles::Book> book_;
};

}  // namespace

HostFiles::HostFiles(const StopSignals& stops)
    : book_(std::make_shared<Book>()),
      in_(std::make_unique<Stream>(std::make_unique<FdFile>(0, false, &stops, book_),
                                   TextMode::binary)),
      out_(std::make_unique<Stream>(std::make_unique<FdFile>(1, true, nullptr, book_),
                                    TextMode::binary)) {}

HostFiles::~HostFiles() = default;

std::unique_ptr<Stream> HostFiles::open(const char* name, bool for_writing) {
  if (name == nullptr || *name == '\0') return nullptr;
  const int fd = for_writing ? ::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)
                             : ::open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  auto file = std::make_unique<FdFile>(fd, true, nullptr, book_);
  if (for_writing) return std::make_unique<WrittenFile>(std::move(file), book_);
  return std::make_unique<Stream>(std::move(file), TextMode::dos_text);
}

void HostFiles::flush_all() {
  out_->flush();
  for (Stream* f : book_->writing) f->flush();
}

std::uint64_t HostFiles::bytes_written() const {
  // A flush moves bytes from the buffers to the count, so only new output changes the sum.
  std::uint64_t written = book_->bytes_written + out_->buffered();
  for (const Stream* f : book_->writing) written += f->buffered();
  return written;
}

}  // namespace zvx
