/*
 * Turns a configuration file and its includes into one flat list of words, in reading order.
 * read_config_file gives read_config the disk loader, and read_one calls itself for each include.
 * The nested calls share one Reading, so the depth, the loop check and the total count span all
 * the files. A failure comes back as false with one message, and the words read before it stay in
 * the caller's vector.
 */
#include "driver/zvxd/cli/config_file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "sys/sys.h"

namespace zvx::zvxd {

namespace {

bool blank(char ch) { return ch == ' ' || ch == '\t'; }

// The folder of `path` with its "/", or "" for a bare name.
std::string folder_of(const std::string& path) {
  // "/etc/zvx/zvxd.conf" gives "/etc/zvx/"; with "" an include is looked up from the working
  // directory.
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Refers to the caller's loader, vector and message, so it must not outlive the read_config call
// that makes it.
struct Reading {
  const ConfigLoader& load;
  std::vector<ConfigWord>& words;
  std::string& error;
  std::vector<std::string> open;  // the identities of the files being read, outermost first
  std::size_t taken = 0;          // lines of options and includes so far
};

bool read_one(Reading& r, const std::string& path, const std::string& included_at) {
  const std::string from = included_at.empty() ? std::string() : included_at + ": ";
  // With eight files open the ninth is refused here, before it is loaded.
  if (r.open.size() >= max_config_depth) {
    r.error = from + "include " + path + ": includes go " + std::to_string(max_config_depth) +
              " files deep at most";
    return false;
  }
  ConfigText loaded;
  std::string why;
  if (!r.load(path, loaded, why)) {
    r.error = from + (included_at.empty() ? path + ": " : "include " + path + ": ") + why;
    return false;
  }
  // Identities are compared, not paths, so a loop through another spelling or a symbolic link is
  // found too.
  for (const std::string& id : r.open) {
    if (id == loaded.identity) {
      r.error = from + "include " + path + ": that file is being read already (an include loop)";
      return false;
    }
  }
  r.open.push_back(loaded.identity);
  const std::string_view text = loaded.text;
  std::size_t line_number = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    ++line_number;
    // A last line without a line break ends at the text's size: in "a\nb" the second line has end
    // 3, at becomes 4 and the loop stops.
    const std::size_t end = std::min(text.find('\n', at), text.size());
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    const std::string where = path + ":" + std::to_string(line_number);
    // Measured before the carriage return and the comment come off, so both count.
    if (line.size() > max_config_line) {
      r.error = where + ": the line is longer than " + std::to_string(max_config_line) +
                " characters";
      return false;
    }
    // Must come before the scan below, which would refuse the 0Dh of a file with CRLF line ends.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    for (const char ch : line) {
      // Where char is signed, bytes from 80h up would be negative and refused as below 20h without
      // this cast.
      const auto byte = static_cast<unsigned char>(ch);
      if ((byte < 0x20 && ch != '\t') || byte == 0x7F) {
        char shown[8];
        std::snprintf(shown, sizeof shown, "%02Xh", byte);
        r.error = where + ": a control character (" + shown + ") in the line";
        return false;
      }
    }
    // A word that starts with "#" starts a comment.
    for (std::size_t k = 0; k < line.size(); ++k) {
      // "/tmp/a#b" keeps its "#", while "port 0=loop #x" is cut to "port 0=loop ".
      if (line[k] == '#' && (k == 0 || blank(line[k - 1]))) {
        line = line.substr(0, k);
        break;
      }
    }
    while (!line.empty() && blank(line.front())) line.remove_prefix(1);
    while (!line.empty() && blank(line.back())) line.remove_suffix(1);
    if (line.empty()) continue;
    std::size_t name_end = 0;
    while (name_end < line.size() && !blank(line[name_end])) ++name_end;
    std::string_view name = line.substr(0, name_end);
    std::string_view value = line.substr(name_end);
    while (!value.empty() && blank(value.front())) value.remove_prefix(1);
    // "port" and "--port" are both accepted; the push below puts the dashes back, so either comes
    // out as "--port".
    if (name.starts_with("--")) name.remove_prefix(2);
    // Includes count with the options, so that files including each other many times over
    // are read a bounded number of times in all.
    if (++r.taken > max_config_words) {
      r.error = where + ": more than " + std::to_string(max_config_words) +
                " options and includes in all";
      return false;
    }
    if (name == "include") {
      if (value.empty()) {
        r.error = where + ": include names a file";
        return false;
      }
      const std::string target =
          value.front() == '/' ? std::string(value) : folder_of(path) + std::string(value);
      // Read on the spot, so the included words land between those of the lines before and after
      // this one.
      if (!read_one(r, target, where)) return false;
      continue;
    }
    r.words.push_back(ConfigWord{"--" + std::string(name), std::string(value), where});
  }
  // Lets a later include read the same file again. The error returns skip this, since a failure
  // ends the whole read.
  r.open.pop_back();
  return true;
}

}  // namespace

bool read_config(const std::string& path, const ConfigLoader& load,
                 std::vector<ConfigWord>& words, std::string& error) {
  Reading r{load, words, error, {}, 0};
  return read_one(r, path, {});
}

bool read_config_file(const std::string& path, std::vector<ConfigWord>& words,
                      std::string& error) {
  return read_config(path, load_config_from_disk, words, error);
}

bool load_config_from_disk(const std::string& path, ConfigText& loaded, std::string& error) {
  // O_NONBLOCK: a FIFO put there does not hold the open; it is refused below.
  const UniqueFd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
  if (!fd) {
    error = std::strerror(errno);
    return false;
  }
  // Asked of the descriptor rather than the path, so the file checked is the one read even if the
  // name is given to another file meanwhile.
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) {
    error = std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    error = "not a regular file";
    return false;
  }
  const uid_t me = ::geteuid();
  if (st.st_uid != me && st.st_uid != 0) {
    error = "the file belongs to another user (uid " + std::to_string(st.st_uid) +
            "); zvxd reads only its own user's files and root's";
    return false;
  }
  if ((st.st_mode & S_IWOTH) != 0) {
    error = "anybody may write to the file (chmod o-w it)";
    return false;
  }
  if (static_cast<std::uintmax_t>(st.st_size) > max_config_bytes) {
    error = "the file is larger than " + std::to_string(max_config_bytes) + " bytes";
    return false;
  }
  // An inode number is unique only within its device, so both are needed.
  loaded.identity = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  loaded.text.clear();
  char chunk[16384];
  for (;;) {
    const ssize_t n = sys::read(fd.get(), chunk, sizeof chunk);
    if (n < 0) {
      error = std::strerror(errno);
      return false;
    }
    if (n == 0) break;
    // The file may grow while it is read: what it holds is bounded all the same.
    if (loaded.text.size() + static_cast<std::size_t>(n) > max_config_bytes) {
      error = "the file is larger than " + std::to_string(max_config_bytes) + " bytes";
      return false;
    }
    loaded.text.append(chunk, static_cast<std::size_t>(n));
  }
  return true;
}

std::string default_config_path() {
  if (::geteuid() == 0) return "/etc/zvx/zvxd.conf";
  // A relative value is passed over as if the variable were not set.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::string(xdg) + "/zvx/zvxd.conf";
  }
  std::string home;
  if (const char* h = std::getenv("HOME"); h != nullptr && h[0] == '/') {
    home = h;
  } else {
    std::vector<char> buffer(16384);
    struct passwd pw{};
    struct passwd* found = nullptr;
    // getpwuid_r also returns 0 when the user has no entry; only found tells the two apart.
    if (::getpwuid_r(::geteuid(), &pw, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_dir != nullptr) {
      home = found->pw_dir;
    }
  }
  return home.empty() ? std::string() : home + "/.config/zvx/zvxd.conf";
}

}  // namespace zvx::zvxd
