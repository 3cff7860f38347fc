// The seven programs against input nobody wrote a row for.
//
// Each test runs one program many times in-process on a TestPc, with arguments, console input,
// file contents and driver answers drawn from one fixed-seed generator, so a failing run comes
// back the same on every machine. A run is served either by the driver core's in-process glue
// (the default board), by nobody (the registers come back as they went), or by a driver that
// answers at random but keeps its own books: what it says is waiting is what it hands out, and
// no more than a set number of characters ever arrives. Runs are bounded: the key comes after a few
// polls, input has a cap, and a run that makes more service calls than any sound run needs is
// stopped and reported as spinning (a loop that watches a flag makes a call for every character it
// sees).
//
// What must hold for every run: no sanitizer report (the build is ASan+UBSan), no spinning,
// an exit status the program documents, and something printed whenever that status says the
// run failed. Exact texts are the table tests' business.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "lineconf/lineconf.h"
#include "loopcheck/loopcheck.h"
#include "memprobe/memprobe.h"
#include "platform/test_pc.h"
#include "portopt/portopt.h"
#include "services/port_services.h"
#include "svcmenu/svcmenu.h"
#include "tests/support/in_process_driver.h"
#include "transfer/portdump.h"
#include "transfer/portfeed.h"

namespace zvx {
namespace {

constexpr std::uint32_t seed = 0x2B0C51A7;
// More than any sound run makes: svcmenu's scan is 256 calls, a loopcheck cycle 256.
constexpr int call_budget = 20000;
// The status a run gets when the harness stops it; no program uses it.
constexpr int stopped_status = -1000;

// --- the generator ------------------------------------------------------------------------

class Gen {
 public:
  explicit Gen(std::uint32_t s) : rng_(s) {}

  int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  bool chance(int percent) { return below(100) < percent; }
  std::uint8_t byte() { return static_cast<std::uint8_t>(below(256)); }
  std::uint16_t word() { return static_cast<std::uint16_t>(below(65536)); }
  template <class T>
  const T& pick(const std::vector<T>& items) {
    return items[static_cast<std::size_t>(below(static_cast<int>(items.size())))];
  }

  // Bytes 01h to FFh: an argument cannot hold a NUL.
  std::string junk(int most) {
    std::string s;
    const int n = below(most) + 1;
    for (int i = 0; i < n; ++i) s += static_cast<char>(below(255) + 1);
    return s;
  }
  std::string high_bytes() {
    std::string s;
    const int n = below(4) + 1;
    for (int i = 0; i < n; ++i) s += static_cast<char>(0x80 + below(0x80));
    return s;
  }
  std::string digits(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += static_cast<char>('0' + below(10));
    return s;
  }

  // A value as a user might type one after a keyword, or as nobody would.
  std::string value() {
    static const std::vector<std::string> edges = {
        "0",          "1",     "7",     "8",          "15",         "16",          "127",
        "128",        "255",   "256",   "32767",      "32768",      "-32768",      "-32769",
        "65535",      "65536", "65537", "2147483647", "2147483648", "-2147483648", "4294967295",
        "4294967296", "+5",    "-5",    "--5",        "+-3",        "+",           "-",
        " 12",        "\t7",   "d000",  "D000",       "c800",       "EFFF",        "F000",
        "fffff",      "0x1f",  "1fh",   "g1",         "0xg",        "zz",          "300",
        "3fc",        "1b",    "0d",    "1024",       "4096",       "5120",        "5121",
        "115200",     "9600",  "100",   "101",        "-1"};
    std::string v;
    switch (below(8)) {
      case 0:
        v = std::to_string(below(200));
        break;
      case 1:
      case 2:
        v = pick(edges);
        break;
      case 3:
        v = digits(chance(20) ? below(400) + 1 : below(12) + 1);
        break;
      case 4:
        v = high_bytes() + (chance(50) ? digits(2) : "");
        break;
      case 5:
        v = "";
        break;
      case 6:
        v = junk(12);
        break;
      default:
        v = std::to_string(below(70000) - 2000);
        break;
    }
    if (chance(10)) v += junk(6);
    return v;
  }

  // One command-line word: mostly a keyword of the program with a value, sometimes not.
  std::string argument(const std::vector<std::string>& keywords) {
    const std::string& k = pick(keywords);
    switch (below(10)) {
      case 0:
        return "";
      case 1:
        return junk(chance(20) ? 600 : 20);
      case 2:
        return k;
      case 3: {
        std::string flipped = k;
        for (char& c : flipped) {
          if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 0x20);
        }
        return flipped + value();
      }
      default:
        return k + value();
    }
  }
  std::vector<std::string> arguments(const std::vector<std::string>& keywords, int most) {
    std::vector<std::string> words;
    const int n = below(most + 1);
    for (int i = 0; i < n; ++i) words.push_back(argument(keywords));
    return words;
  }

 private:
  std::mt19937 rng_;
};

// --- a driver that answers at random -------------------------------------------------------

// Answers every service with random registers, yet keeps the books a real driver keeps:
// characters arrive in bursts up to a total, the input count, the data-ready bit, the flag
// and the receives all tell the same story, and 0Fh hands out at most what waits and what
// CX asks. It also plays a board window: a 64 KB RAM at a random segment with one byte that
// may not hold what was written.
class RandomDriver final : public BusDevice {
 public:
  static constexpr FarPtr flag_at{0x9F00, 0x0010};

  RandomDriver(TestPc& pc, Gen& gen) : pc_(pc), gen_(gen) {
    arrivals_left_ = gen_.below(3000);
    static const std::vector<std::uint16_t> segments = {0xC800, 0xD000, 0xE000, 0xE800, 0xEF00};
    window_segment_ = gen_.pick(segments);
    bad_offset_ = gen_.chance(50) ? gen_.below(65536) : -1;
    pc_.attach(this);
  }
  ~RandomDriver() override { pc_.detach(this); }
  RandomDriver(const RandomDriver&) = delete;
  RandomDriver& operator=(const RandomDriver&) = delete;

  bool read(std::uint32_t linear, std::uint8_t& value) override {
    if (linear == flag_at.linear()) {
      maybe_arrive();
      value = waiting_ > 0 ? static_cast<std::uint8_t>(gen_.below(255) + 1) : 0;
      return true;
    }
    const std::uint32_t window = static_cast<std::uint32_t>(window_segment_) << 4;
    if (linear >= window && linear - window < ram_.size()) {
      const std::uint32_t at = linear - window;
      value = ram_[at];
      if (static_cast<int>(at) == bad_offset_) value ^= 0x10;
      return true;
    }
    return false;
  }
  bool write(std::uint32_t linear, std::uint8_t value) override {
    const std::uint32_t window = static_cast<std::uint32_t>(window_segment_) << 4;
    if (linear >= window && linear - window < ram_.size()) {
      ram_[linear - window] = value;
      return true;
    }
    return linear == flag_at.linear();
  }

  void serve(const Regs& in, Regs& out, SegRegs& seg) {
    maybe_arrive();
    out.ax = gen_.word();
    switch (in.ah()) {
      case service::output_char:
        out.ax = static_cast<std::uint16_t>((gen_.word() & 0x7F00u) |
                                            (gen_.chance(10) ? status::timeout : 0u) | gen_.byte());
        break;
      case service::receive_char:
        if (waiting_ > 0 && !gen_.chance(5)) {
          --waiting_;
          out.ax = static_cast<std::uint16_t>((gen_.word() & 0x7E00u) | gen_.byte());
        } else {
          out.ax = static_cast<std::uint16_t>(status::timeout | (gen_.word() & 0x7EFFu));
        }
        break;
      case service::port_status:
        out.ax = static_cast<std::uint16_t>((gen_.word() & ~status::data_ready) |
                                            (waiting_ > 0 ? status::data_ready : 0u));
        break;
      case service::identify_port: {
        static const std::vector<std::uint8_t> levels = {0, 10, 11, 16, 17, 18, 21, 29, 30, 255};
        const std::uint8_t ah = gen_.chance(70) ? 0x80 | gen_.byte() : gen_.byte() & 0x7F;
        const std::uint8_t al = gen_.chance(80) ? gen_.pick(levels) : gen_.byte();
        out.ax = static_cast<std::uint16_t>((ah << 8) | al);
        break;
      }
      case service::input_count:
        out.ax = static_cast<std::uint16_t>(waiting_);
        break;
      case service::read_port_settings:
        if (gen_.chance(10)) out.set_ah(settings_invalid_port);
        out.bx = gen_.word();
        out.cx = gen_.word();
        break;
      case service::register_port:
        if (gen_.chance(15)) {
          seg.es = 0;
          out.bx = 0;
        } else {
          seg.es = flag_at.segment;
          out.bx = flag_at.offset;
        }
        break;
      case service::string_output:
        out.ax = gen_.chance(60) ? in.cx : static_cast<std::uint16_t>(gen_.below(in.cx + 2));
        break;
      case service::string_input: {
        const int most = std::min<int>(in.cx, waiting_);
        const int given = gen_.chance(20) ? gen_.below(most + 1) : most;
        for (int i = 0; i < given; ++i) {
          pc_.pokeb(FarPtr{seg.es, static_cast<std::uint16_t>(in.bx + i)}, gen_.byte());
        }
        waiting_ -= given;
        out.ax = static_cast<std::uint16_t>(given);
        break;
      }
      case service::port_record_access:
        if (in.cx == port_record::read_cx) {
          for (std::uint16_t i = 0; i < port_record::size; ++i) {
            pc_.pokeb(FarPtr{seg.es, static_cast<std::uint16_t>(in.si + i)}, gen_.byte());
          }
        }
        break;
      default:
        break;
    }
  }

 private:
  void maybe_arrive() {
    if (arrivals_left_ > 0 && gen_.chance(5)) {
      const int burst = std::min(arrivals_left_, gen_.below(60) + 1);
      arrivals_left_ -= burst;
      waiting_ += burst;
    }
  }

  TestPc& pc_;
  Gen& gen_;
  int arrivals_left_ = 0;
  int waiting_ = 0;
  std::uint16_t window_segment_ = 0;
  int bad_offset_ = -1;
  std::array<std::uint8_t, 0x10000> ram_{};
};

// --- one run ---------------------------------------------------------------------------

// Who answers the interrupt: the driver core, the random driver, or nobody (the registers
// come back as they went, as from a BIOS that does not know the functions).
enum class Serving { core, random, none };

Serving serving(Gen& gen, int random_percent) {
  const int roll = gen.below(100);
  if (roll < 10) return Serving::none;
  return roll < 10 + random_percent ? Serving::random : Serving::core;
}

// A TestPc served as `serving` says, with the call budget.
class Rig {
 public:
  Rig(Gen& gen, Serving serving) {
    if (serving == Serving::random) {
      random_ = std::make_unique<RandomDriver>(pc, gen);
    } else if (serving == Serving::core) {
      core_ = std::make_unique<driver::InProcessDriver>(pc);
    }
    pc.set_handler([this](const Regs& in, Regs& out, SegRegs& seg, CallBytes& bytes) {
      pc.clear_calls();
      if (++calls_ > call_budget) stop();
      if (random_) {
        random_->serve(in, out, seg);
      } else if (core_) {
        core_->serve(in, out, seg, bytes);
      }
    });
  }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  // The in-process core, or nullptr when another serves.
  driver::InProcessDriver* core() { return core_.get(); }

  int run(const std::function<int(Pc&, Args)>& program, const std::vector<std::string>& words) {
    std::vector<const char*> argv;
    for (const std::string& w : words) argv.push_back(w.c_str());
    return run_program(pc, [&] { return program(pc, Args(argv.data(), argv.size())); });
  }

  [[nodiscard]] bool stopped() const { return stopped_; }

  TestPc pc;

 private:
  void stop() {
    stopped_ = true;
    pc.end(stopped_status);
  }

  std::unique_ptr<RandomDriver> random_;
  std::unique_ptr<driver::InProcessDriver> core_;
  int calls_ = 0;
  bool stopped_ = false;
};

std::string shown(const std::vector<std::string>& words) {
  std::string s;
  for (const std::string& w : words) {
    s += '"';
    for (const char c : w.substr(0, 80)) {
      const auto b = static_cast<unsigned char>(c);
      if (b < 0x20 || b >= 0x7F || c == '"' || c == '\\') {
        static const char hex[] = "0123456789ABCDEF";
        s += "\\x";
        s += hex[b >> 4];
        s += hex[b & 0xF];
      } else {
        s += c;
      }
    }
    if (w.size() > 80) s += "...(" + std::to_string(w.size()) + ")";
    s += "\" ";
  }
  return s;
}

// What every run must show. `failed` says which statuses report a failure; `explained`
// whether the output of a failed run says something about it.
struct Contract {
  std::set<int> statuses;
  std::function<bool(int)> failed;
  std::function<bool(const std::string&)> explained = [](const std::string& out) {
    return !out.empty();
  };
};

// False, with the failure added, when the run broke the contract. A run whose standard output
// was set to fail cannot be asked to explain itself there.
bool check(const Contract& contract, const Rig& rig, int status, const std::string& output,
           const std::string& what, bool output_fails = false) {
  if (rig.stopped()) {
    ADD_FAILURE() << "the run did not end: " << what;
  } else if (contract.statuses.count(status) == 0) {
    ADD_FAILURE() << "status " << status << ": " << what << "\n" << output;
  } else if (contract.failed(status) && !output_fails && !contract.explained(output)) {
    ADD_FAILURE() << "status " << status << " with nothing said: " << what << "\n" << output;
  } else {
    return true;
  }
  return false;
}

// Runs per program: loopcheck and memprobe move whole packets and windows, the others are quick.
constexpr int runs = 3000;
constexpr int long_runs = 600;

// --- the programs ----------------------------------------------------------------------

TEST(Robustness, Svcmenu) {
  Gen gen(seed);
  const Contract contract{{0, 1}, [](int s) { return s != 0; }};
  const std::vector<std::string> letters = {"a", "b", "c", "d", "e",    "f",   "g", "h",
                                            "i", "j", "k", "l", "q",    "A",   "K", "J",
                                            "Q", "z", "",  " ", "\x9A", "\xFF"};
  const std::vector<std::string> answers = {"o", "e", "n", "x", "c", "N",  "X", "C", "7",
                                            "8", "1", "2", "0", "5", "-1", "9", "10"};
  for (int r = 0; r < runs; ++r) {
    Rig rig(gen, serving(gen, 30));
    std::string input;
    const int tokens = gen.below(40);
    for (int t = 0; t < tokens && input.size() < 1500; ++t) {
      switch (gen.below(6)) {
        case 0:
          input += gen.pick(letters);
          break;
        case 1:
          input += std::to_string(gen.below(12));
          break;
        case 2:
          input += gen.pick(answers);
          break;
        case 3:
          input += gen.value();
          break;
        case 4:
          input += gen.junk(gen.chance(20) ? 300 : 10);
          break;
        default:
          input += static_cast<char>(gen.byte());
          break;
      }
      const int end = gen.below(10);
      input += end < 6 ? "\n" : end < 8 ? "\r" : end < 9 ? "\r\n" : "";
    }
    rig.pc.set_input(input);
    const std::vector<std::string> words = gen.arguments({"-x", "?"}, 2);
    const int status = rig.run(svcmenu::run, words);
    if (!check(contract, rig, status, rig.pc.output(),
               "run " + std::to_string(r) + " input " + shown({input})))
      break;
  }
}

TEST(Robustness, Loopcheck) {
  Gen gen(seed + 1);
  const Contract contract{{0, 255}, [](int s) { return s != 0; }};
  const std::vector<std::string> keywords = {"l=", "s=", "f=", "-p", "-w", "l=", "s=", "f="};
  for (int r = 0; r < long_runs; ++r) {
    Rig rig(gen, serving(gen, 30));
    rig.pc.key_after_polls(gen.below(3) + 1);
    std::vector<std::string> words = gen.arguments(keywords, 5);
    if (gen.chance(3)) words.push_back("?");
    const int status = rig.run(loopcheck::run, words);
    if (!check(contract, rig, status, rig.pc.output(),
               "run " + std::to_string(r) + " args " + shown(words)))
      break;
  }
}

TEST(Robustness, Portdump) {
  Gen gen(seed + 2);
  const Contract contract{{0, 1}, [](int s) { return s != 0; }};
  const std::vector<std::string> keywords = {"p=", "p=", "f=", "+p", "+P"};
  for (int r = 0; r < runs; ++r) {
    Rig rig(gen, serving(gen, 50));
    rig.pc.key_after_polls(gen.below(4) + 1);
    std::vector<std::string> words = gen.arguments(keywords, 4);
    if (gen.chance(50)) words.push_back("p=" + std::to_string(gen.below(10)));
    if (gen.chance(40)) words.push_back(gen.chance(80) ? "f=out.txt" : "f=");
    if (gen.chance(15))
      rig.pc.fail_writes_after("out.txt", static_cast<std::size_t>(gen.below(50)));
    const bool output_fails = gen.chance(10);
    if (output_fails) rig.pc.fail_output_after(static_cast<std::size_t>(gen.below(50)));
    if (driver::InProcessDriver* core = rig.core(); core != nullptr) {
      // Characters on their way back through a looped port, as a far end would send them.
      std::array<std::uint8_t, 2000> sent{};
      const auto count = static_cast<std::uint16_t>(gen.below(static_cast<int>(sent.size())));
      for (std::uint16_t i = 0; i < count; ++i) sent[i] = gen.byte();
      Regs in;
      Regs out;
      SegRegs seg;
      in.set_ah(service::string_output);
      in.cx = count;
      in.dx = static_cast<std::uint16_t>(gen.below(8));
      std::vector<std::uint8_t> none;
      CallBytes bytes{std::span(sent.data(), count), none};
      core->serve(in, out, seg, bytes);
    }
    const int status = rig.run(portdump::run, words);
    if (!check(contract, rig, status, rig.pc.output(),
               "run " + std::to_string(r) + " args " + shown(words), output_fails))
      break;
  }
}

TEST(Robustness, Portfeed) {
  Gen gen(seed + 3);
  // A failure must say more than the count line that every finished run prints.
  const Contract contract{{0, 1},
                          [](int s) { return s != 0; },
                          [](const std::string& out) {
                            std::size_t lines = 0;
                            for (const char c : out) lines += c == '\n' ? 1 : 0;
                            return lines > 2 || out.find(" transmitted") == std::string::npos;
                          }};
  const std::vector<std::string> keywords = {"p=", "p=", "f=", "f=in.txt"};
  for (int r = 0; r < runs; ++r) {
    Rig rig(gen, serving(gen, 40));
    rig.pc.key_after_polls(gen.chance(50) ? 0 : gen.below(5) + 1);
    std::string contents;
    const int length = gen.below(gen.chance(10) ? 5000 : 400);
    static const std::vector<char> specials = {'\r', '\n', 0x1A, 0x00, '\x7F', '\xFF'};
    for (int i = 0; i < length; ++i) {
      contents += gen.chance(30) ? gen.pick(specials) : static_cast<char>(gen.byte());
    }
    rig.pc.put_file("in.txt", contents);
    rig.pc.set_input(contents);
    std::vector<std::string> words = gen.arguments(keywords, 4);
    if (gen.chance(50)) words.push_back("p=" + std::to_string(gen.below(12)));
    const int status = rig.run(portfeed::run, words);
    if (!check(contract, rig, status, rig.pc.output(),
               "run " + std::to_string(r) + " args " + shown(words)))
      break;
  }
}

TEST(Robustness, Portopt) {
  Gen gen(seed + 4);
  const Contract contract{{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, [](int s) { return s != 0; }};
  const std::vector<std::string> keywords = {
      "+rts", "-rts", "+crlf", "-crlf", "+noedit", "-noedit", "eot1=", "eot2=",
      "len=", "in=",  "+v",    "+usr",  "-usr",    "usr=",    "?",     ":"};
  for (int r = 0; r < runs; ++r) {
    Rig rig(gen, serving(gen, 40));
    std::vector<std::string> words;
    if (gen.chance(85)) {
      words.push_back((gen.chance(50) ? "COM" : "com") +
                      (gen.chance(70) ? std::to_string(gen.below(12)) : gen.value()) +
                      (gen.chance(30) ? ":" : ""));
    }
    const std::vector<std::string> sound = {"+rts",   "-crlf", "+noedit", "eot1=1b", "eot2=d",
                                            "len=80", "in=25", "in=100",  "in=0",    "+v",
                                            "usr=7",  "-usr",  "eot1=FF", "len=255"};
    for (const std::string& w : gen.arguments(keywords, 6)) {
      words.push_back(gen.chance(50) ? gen.pick(sound) : w);
    }
    const int status = rig.run(portopt::run, words);
    if (!check(contract, rig, status, rig.pc.output(),
               "run " + std::to_string(r) + " args " + shown(words)))
      break;
  }
}

TEST(Robustness, Lineconf) {
  Gen gen(seed + 5);
  const Contract contract{{0, 255}, [](int s) { return s != 0; }};
  const std::vector<std::string> fields = {"n", "o",  "e",   "N",   "E",  "7",  "8",
                                           "1", "2",  "x",   "X",   "c",  "p",  "P",
                                           "h", "11", "13h", "ffh", "0x", "zz", ""};
  const std::vector<std::string> separators = {",", ",", ", ", " ", ",,", "\t", ":"};
  for (int r = 0; r < runs; ++r) {
    Rig rig(gen, serving(gen, 40));
    std::vector<std::string> words;
    std::string setting = gen.chance(80) ? "COM" : gen.value();
    setting += gen.chance(85) ? std::to_string(gen.below(12)) : gen.value();
    if (gen.chance(70)) setting += ":";
    if (gen.chance(50)) {
      // A setting close to a sound one: each field right most of the time.
      static const std::vector<std::string> rates = {"9600", "19200",      "115200", "300",
                                                     "0",    "4294967295", "65536",  "1"};
      const std::vector<std::vector<std::string>> sound = {rates,
                                                           {"n", "o", "e", "E"},
                                                           {"7", "8"},
                                                           {"1", "2"},
                                                           {"n", "x", "c", "p", "X"},
                                                           {"11", "1", "ffh", "0Dh", "13 "},
                                                           {"13", "a", "00h"}};
      const int count = gen.below(static_cast<int>(sound.size()) + 1);
      for (int f = 0; f < count; ++f) {
        if (f > 0) setting += gen.chance(85) ? "," : gen.pick(separators);
        setting += gen.chance(85) ? gen.pick(sound[static_cast<std::size_t>(f)]) : gen.value();
      }
    } else {
      if (gen.chance(80)) setting += gen.value();
      const int more = gen.below(8);
      for (int f = 0; f < more; ++f) {
        setting += gen.pick(separators);
        setting += gen.chance(75) ? gen.pick(fields) : gen.value();
      }
    }
    words.push_back(setting);
    for (const std::string& w : gen.arguments({",", "com", "x,", "9600"}, 2)) words.push_back(w);
    const int status = rig.run(lineconf::run, words);
    if (!check(contract, rig, status, rig.pc.output(),
               "run " + std::to_string(r) + " args " + shown(words)))
      break;
  }
}

TEST(Robustness, Memprobe) {
  Gen gen(seed + 6);
  // The banner and the "Testing" line come first in every test; a failure says more.
  const Contract contract{{0, 1},
                          [](int s) { return s != 0; },
                          [](const std::string& out) {
                            const std::size_t testing = out.find("\nTesting");
                            if (testing == std::string::npos) return false;
                            const std::size_t line_end = out.find('\n', testing + 1);
                            return line_end != std::string::npos && line_end + 1 < out.size();
                          }};
  const std::vector<std::string> keywords = {"a=", "p=", "n=", "?", "h", "/?", "-h"};
  const std::vector<std::string> segments = {"a=d000", "a=D000", "a=c800", "a=e000",
                                             "a=e800", "a=ef00", "a=efff", "a=f000"};
  const std::vector<std::string> ports = {"p=300", "p=100", "p=3fc", "p=302", "p=0"};
  const std::vector<std::string> sizes = {"n=8", "n=32", "n=64", "n=16", "n=", "n=-8"};
  for (int r = 0; r < long_runs; ++r) {
    Rig rig(gen, serving(gen, 50));
    std::vector<std::string> words = gen.arguments(keywords, 3);
    if (gen.chance(70)) words.push_back(gen.pick(segments));
    if (gen.chance(70)) words.push_back(gen.pick(ports));
    if (gen.chance(60)) words.push_back(gen.pick(sizes));
    std::shuffle(words.begin(), words.end(), std::mt19937(static_cast<std::uint32_t>(r)));
    const int status = rig.run(memprobe::run, words);
    if (!check(contract, rig, status, rig.pc.output(),
               "run " + std::to_string(r) + " args " + shown(words)))
      break;
  }
}

}  // namespace
}  // namespace zvx
