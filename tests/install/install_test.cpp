// The suite as it is installed and lived with: every command's --help and --version, the
// manual pages, an install into a scratch prefix, the Debian package unpacked into a scratch
// root and run from there, and loopcheck's final screen as plain text for scripts.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "tests/support/e2e.h"

namespace {

namespace e2e = zvx::e2e;
using e2e::eventually;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::vector<std::string> commands = {"zvxd",     "svcmenu", "loopcheck", "portdump",
                                           "portfeed", "portopt", "lineconf",  "memprobe"};
const std::string version = ZVX_VERSION;


std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Names of the regular files below `root`, relative to it.
std::set<std::string> files_below(const std::string& root) {
  std::set<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) names.insert(fs::relative(entry.path(), root).string());
  }
  return names;
}

// What every install holds below its prefix; the user units in `unit_dir`.
std::set<std::string> installed_files(const std::string& unit_dir) {
  std::set<std::string> names = {unit_dir + "/zvxd.service", unit_dir + "/zvxd.socket",
                                 "share/doc/zvx/copyright", "share/doc/zvx/changelog.gz",
                                 "share/man/man5/zvxd.conf.5.gz"};
  for (const std::string& c : commands) {
    names.insert("bin/" + c);
    names.insert("share/man/man1/" + c + ".1.gz");
    names.insert("share/bash-completion/completions/" + c);
  }
  return names;
}

// --- --help and --version ---

TEST(EveryCommand, AnswersHelpAndVersionBeforeItsOwnArguments) {
  struct Row {
    std::string command;
    std::vector<std::string> args;
    const char* usage;  // how its usage text begins
  };
  const std::vector<Row> rows = {
      {"zvxd", {"--help"}, "zvxd: the resident port driver"},
      {"svcmenu", {"--help"}, "Usage: svcmenu"},
      {"loopcheck", {"--help"}, "USE: loopcheck [l=packetsize]"},
      {"loopcheck", {"l=64", "-w", "--help"}, "USE: loopcheck [l=packetsize]"},
      {"portdump", {"--help"}, "Usage: portdump <p=port_number>"},
      {"portfeed", {"p=0", "--help"}, "Usage: portfeed <p=port_number>"},
      {"portopt", {"--help"}, "[1.21] use: portopt COMn[:]"},
      {"lineconf", {"COM1:9600", "--help"}, "[V1.01]\nlineconf COMn[:]baud"},
      {"memprobe", {"--help"}, "ZVX Zorvaplex Memory Test Utility"},
  };
  // No driver is needed, and none is asked: the programs run no further than the usage text.
  const std::vector<std::string> no_driver = {"ZVX_DRIVER=/nonexistent/zvx/driver.sock"};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.command + " " + row.args.front());
    const e2e::Result help = e2e::run(e2e::bin(row.command), row.args, no_driver, {}, 30s);
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.output.rfind(row.usage, 0), 0u) << help.output;
    EXPECT_EQ(help.error, "");
    std::vector<std::string> version_args = row.args;
    std::replace(version_args.begin(), version_args.end(), std::string("--help"),
                 std::string("--version"));
    const e2e::Result v = e2e::run(e2e::bin(row.command), version_args, no_driver, {}, 30s);
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.output, row.command + " (zvx) " + version + "\n");
  }
}

// --- manual pages ---

TEST(ManualPages, RenderWithoutWarningsAndNameTheEnvironment) {
  for (const std::string& c : commands) {
    SCOPED_TRACE(c);
    const std::string page = std::string(ZVX_SOURCE_DIR) + "/man/" + c + ".1";
    ASSERT_TRUE(fs::exists(page));
    const e2e::Result r = e2e::run("/usr/bin/man", {"--warnings", "-l", page}, {"MANWIDTH=100", "LC_ALL=C"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.error, "") << "groff's warnings";
    for (const char* part : {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS",
                             "ENVIRONMENT", "ZVX_DRIVER", "XDG_RUNTIME_DIR", "ZVX_ANSWER_TIMEOUT_MS", "EXAMPLES",
                             "--help", "--version"}) {
      EXPECT_NE(r.output.find(part), std::string::npos) << part;
    }
  }
}

TEST(ManualPages, ZvxdsPageHasEveryOptionOfItsHelp) {
  const e2e::Result help = e2e::run(e2e::bin("zvxd"), {"--help"});
  ASSERT_EQ(help.status, 0);
  const e2e::Result page = e2e::run(
      "/usr/bin/man", {"-l", std::string(ZVX_SOURCE_DIR) + "/man/zvxd.1"}, {"MANWIDTH=200", "LC_ALL=C"});
  ASSERT_EQ(page.status, 0);
  const std::regex option("--[a-z][a-z-]*");
  std::set<std::string> options;
  for (auto it = std::sregex_iterator(help.output.begin(), help.output.end(), option);
       it != std::sregex_iterator(); ++it) {
    options.insert(it->str());
  }
  EXPECT_GE(options.size(), 12u);
  for (const std::string& o : options) EXPECT_NE(page.output.find(o), std::string::npos) << o;
  for (const char* word : {"status", "stop", "loop", "pair", "open", "pty:", "tty:", "rfc2217:"}) {
    EXPECT_NE(page.output.find(word), std::string::npos) << word;
  }
  // Its files as a driver and an install make them: the lock beside the default socket, the
  // units where the package and a home prefix put them.
  for (const char* file : {"driver.sock.lock", "/usr/lib/systemd/user/zvxd.socket",
                           "~/.local/share/systemd/user/"}) {
    EXPECT_NE(page.output.find(file), std::string::npos) << file;
  }
  EXPECT_EQ(page.output.find("/tmp/zvx.trace"), std::string::npos);
}

// --- install ---

// The user units go where systemd's user manager looks: lib/systemd/user below /usr and
// /usr/local, share/systemd/user below a home prefix ($XDG_DATA_HOME/systemd/user) or any other.
TEST(Install, PutsTheSuiteUnderAPrefixWithItsUnitsWhereSystemdLooks) {
  struct Row {
    std::string prefix;
    const char* unit_dir;
  };
  const std::vector<Row> rows = {
      {"/usr/local", "lib/systemd/user"},
      {"/usr", "lib/systemd/user"},
      {"/home/someone/.local", "share/systemd/user"},
      {"/opt/zvx-test", "share/systemd/user"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.prefix);
    e2e::TempDir dir;
    const e2e::Result r = e2e::run("/usr/bin/env", {"DESTDIR=" + dir.path(), "cmake", "--install",
                                                    ZVX_BUILD_DIR, "--prefix", row.prefix});
    ASSERT_EQ(r.status, 0) << r.output << r.error;
    const std::string root = dir.path() + row.prefix;
    EXPECT_EQ(files_below(root), installed_files(row.unit_dir));
    const std::string units = root + "/" + row.unit_dir;
    const std::string unit = e2e::read_file(units + "/zvxd.service");
    EXPECT_NE(unit.find("ExecStart=" + row.prefix + "/bin/zvxd --foreground\n"), std::string::npos) << unit;
    EXPECT_NE(e2e::read_file(units + "/zvxd.socket").find("ListenStream=%t/zvx/driver.sock\n"),
              std::string::npos);
    // The pages are compressed pages man reads.
    const e2e::Result page = e2e::run("/usr/bin/man", {"-l", root + "/share/man/man1/zvxd.1.gz"},
                                      {"MANWIDTH=100", "LC_ALL=C"});
    EXPECT_EQ(page.status, 0);
    EXPECT_NE(page.output.find("resident port driver"), std::string::npos);
  }
}

TEST(Install, BuildBinHoldsTheProgramsAlone) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(ZVX_BIN_DIR)) {
    names.insert(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::set<std::string>(commands.begin(), commands.end()));
}

// --- scripts/setup ---

std::vector<std::string> setup_list(const std::string& target) {
  const e2e::Result r = e2e::run(std::string(ZVX_SOURCE_DIR) + "/scripts/setup", {"--list", target});
  EXPECT_EQ(r.status, 0) << r.error;
  return lines_of(r.output);
}

// The demo, an install and the package need the compiler, CMake, make, libgensio-dev and
// libssl-dev; what the tests run on (a kernel, QEMU, ser2net, gensiot, clang) comes with the
// check alone.
TEST(Setup, TheDemoNeedsThePackagesOfTheProgramsAloneAndTheCheckTheTestsToo) {
  const std::vector<std::string> programs = {"g++",           "cmake", "make", "pkg-config",
                                             "libgensio-dev", "libssl-dev"};
  for (const char* target : {"demo", "programs", "install"}) EXPECT_EQ(setup_list(target), programs) << target;
  const std::vector<std::string> check = setup_list("check");
  for (const char* p : {"g++", "libgensio-dev", "libgtest-dev", "ser2net", "qemu-system-x86",
                        "linux-image-amd64", "dpkg-dev", "man-db", "python3-serial", "gensio-bin",
                        "openssl"}) {
    EXPECT_NE(std::find(check.begin(), check.end(), p), check.end()) << p;
  }
  const std::vector<std::string> deb = setup_list("deb");
  EXPECT_NE(std::find(deb.begin(), deb.end(), "dpkg-dev"), deb.end());
  EXPECT_EQ(std::find(deb.begin(), deb.end(), "ser2net"), deb.end());
}

// An install by the setup, on a scratch root with stand-ins for apt-get and systemctl: the
// package that enables and would start its service (as ser2net's does) is stopped from starting
// it by a policy-rc.d while it installs, and its service is disabled after; what was enabled
// before stays, and a policy-rc.d of the machine's own is left as it was.
TEST(Setup, AnInstallLeavesNoServiceEnabledOrStartedThatWasNotBefore) {
  for (const bool own_policy : {false, true}) {
    SCOPED_TRACE(own_policy ? "the machine has a policy-rc.d" : "no policy-rc.d");
    e2e::TempDir dir;
    const std::string root = dir.file("root");
    const std::string wants = root + "/etc/systemd/system/multi-user.target.wants";
    fs::create_directories(wants);
    fs::create_directories(root + "/etc/rc2.d");
    fs::create_directories(root + "/usr/sbin");
    fs::create_directories(dir.file("bin"));
    fs::create_symlink("/lib/systemd/system/other.service", wants + "/other.service");
    fs::create_symlink("../init.d/other", root + "/etc/rc2.d/S01other");
    const std::string policy = root + "/usr/sbin/policy-rc.d";
    if (own_policy) {
      e2e::write_file(policy, "#!/bin/sh\n# the machine's own\nexit 101\n");
      fs::permissions(policy, fs::perms::owner_all);
    }
    const std::string log = dir.file("log");
    const auto stand_in = [&](const std::string& name, const std::string& body) {
      e2e::write_file(dir.file("bin/" + name), "#!/bin/sh\n" + body);
      fs::permissions(dir.file("bin/" + name), fs::perms::owner_all);
    };
    stand_in("dpkg-query", "exit 1\n");  // nothing is installed
    stand_in("sudo", "exec \"$@\"\n");
    // The package's maintainer script: enable the service, and start it unless the policy
    // says no (101), as invoke-rc.d and deb-systemd-invoke do.
    stand_in("apt-get",
             "[ \"$1\" = update ] && exit 0\n"
             "echo \"apt-get $*\" >> " + log + "\n"
             "ln -s /lib/systemd/system/ser2net.service " + wants + "/ser2net.service\n"
             "ln -s ../init.d/ser2net " + root + "/etc/rc2.d/S01ser2net\n"
             "if [ -x " + policy + " ]; then " + policy + " ser2net start; r=$?; else r=0; fi\n"
             "[ $r = 101 ] || echo started ser2net >> " + log + "\n");
    stand_in("systemctl",
             "echo \"systemctl $*\" >> " + log + "\n"
             "for u; do case $u in *.service) rm -f " + wants + "/$u; n=${u%.service};"
             " [ -L " + root + "/etc/rc2.d/S01$n ] && mv " + root + "/etc/rc2.d/S01$n " + root +
             "/etc/rc2.d/K01$n;; esac; done\n");
    stand_in("update-rc.d", "echo \"update-rc.d $*\" >> " + log + "\n");
    const char* path = std::getenv("PATH");
    const e2e::Result r = e2e::run(std::string(ZVX_SOURCE_DIR) + "/scripts/setup", {"demo"},
                                   {"PATH=" + dir.file("bin") + ":" + (path ? path : "/usr/bin:/bin"),
                                    "ZVX_SETUP_ROOT=" + root});
    EXPECT_EQ(r.status, 0) << r.output << r.error;
    const std::string done = e2e::read_file(log);
    EXPECT_NE(done.find("apt-get install -y --no-install-recommends g++ cmake make pkg-config "
                        "libgensio-dev libssl-dev\n"),
              std::string::npos) << done;
    EXPECT_EQ(done.find("started"), std::string::npos) << done;
    EXPECT_NE(done.find("disable --no-reload ser2net.service\n"), std::string::npos) << done;
    EXPECT_EQ(done.find("other"), std::string::npos) << done;
    EXPECT_FALSE(fs::is_symlink(wants + "/ser2net.service"));
    EXPECT_FALSE(fs::is_symlink(root + "/etc/rc2.d/S01ser2net"));
    EXPECT_TRUE(fs::is_symlink(wants + "/other.service"));
    EXPECT_TRUE(fs::is_symlink(root + "/etc/rc2.d/S01other"));
    if (own_policy) {
      EXPECT_EQ(e2e::read_file(policy), "#!/bin/sh\n# the machine's own\nexit 101\n");
    } else {
      EXPECT_FALSE(fs::exists(policy));
    }
  }
}

// --- bash completion, typed into a real interactive bash ---

// Bash splits the words at = and : (COMP_WORDBREAKS) before a completion sees them; this bash
// does as an interactive user's does, and each row is typed with a TAB pressed at its end.
TEST(BashCompletion, CompletesInAnInteractiveBashThatSplitsAtEqualsAndColons) {
  e2e::TempDir dir;
  e2e::write_file(dir.file("sock-here"), "");
  e2e::write_file(dir.file("link-x"), "");
  e2e::write_file(dir.file("capture.txt"), "");
  const std::string script = std::string(ZVX_SOURCE_DIR) + "/dist/bash-completion/zvx";
  e2e::PtyProcess bash("/bin/bash", {"--norc", "--noprofile", "-i"},
                       {"PS1=$ ", "TERM=dumb", "HISTFILE=/dev/null", "INPUTRC=/dev/null"}, 50, 200);
  // Of its word breaks, = and : are printed.
  bash.send("source " + script + "; echo \"breaks [${COMP_WORDBREAKS//[^=:]/}]\"\n");
  ASSERT_TRUE(bash.wait_for("breaks [=:]")) << bash.output();
  struct Row {
    std::string typed;  // a TAB follows
    std::string shown;  // the line as the completion leaves it
  };
  const std::vector<Row> rows = {
      {"zvxd --port 0-7=lo", "zvxd --port 0-7=loop "},
      {"zvxd --port 13=rfc", "zvxd --port 13=rfc2217:"},
      {"zvxd --port 0-3=loop,ba", "zvxd --port 0-3=loop,baud="},
      {"zvxd --port 10=pty:" + dir.file("li"), "zvxd --port 10=pty:" + dir.file("link-x ")},
      {"zvxd --socket=" + dir.file("so"), "zvxd --socket=" + dir.file("sock-here ")},
      {"zvxd --max-c", "zvxd --max-clients "},
      {"zvxd --frame", "zvxd --frame-timeout "},
      {"zvxd --serve", "zvxd --serve-rfc2217 "},
      {"zvxd --serve-rfc2217 4001=8,cl", "zvxd --serve-rfc2217 4001=8,clients="},
      {"zvxd --serve-rfc2217 4001=8,tls,ce", "zvxd --serve-rfc2217 4001=8,tls,cert="},
      {"zvxd --serve-rfc2217 4001=8,tls,key=" + dir.file("li"),
       "zvxd --serve-rfc2217 4001=8,tls,key=" + dir.file("link-x ")},
      {"zvxd --port 13=rfc2217:h:2001,tl", "zvxd --port 13=rfc2217:h:2001,tls "},
      {"zvxd --port 13=rfc2217:h:2001,tls,ca=" + dir.file("li"),
       "zvxd --port 13=rfc2217:h:2001,tls,ca=" + dir.file("link-x ")},
      {"portdump p=9 f=" + dir.file("cap"), "portdump p=9 f=" + dir.file("capture.txt ")},
      {"lineconf COM99", "lineconf COM99:"},
      {"portopt COM200", "portopt COM200 "},
      {"zvxd status --w", "zvxd status --watch "},
      {"zvxd mon", "zvxd monitor "},
      {"zvxd monitor --r", "zvxd monitor --raw "},
      {"zvxd monitor 8 9 --wa", "zvxd monitor 8 9 --wall-time "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.typed);
    const std::size_t from = bash.output().size();
    bash.send(row.typed + "\t");
    EXPECT_TRUE(bash.wait_until([&](const std::string& out) {
      return out.find(row.shown, from) != std::string::npos;
    }, 10s)) << bash.output().substr(from);
    bash.send("\x15");  // the line is emptied again
  }
  // Two TABs list what may follow: status takes --watch and --socket, and no option of a start.
  const std::size_t from = bash.output().size();
  bash.send("zvxd status --\t\t");
  EXPECT_TRUE(bash.wait_until([&](const std::string& out) {
    return out.find("--socket", from) != std::string::npos && out.find("--watch", from) != std::string::npos;
  }, 10s)) << bash.output().substr(from);
  bash.send("\x15");
  bash.send("echo listed\n");
  EXPECT_TRUE(bash.wait_for("\nlisted"));
  const std::string listing = bash.output().substr(from);
  for (const char* start_only : {"--port", "--foreground", "--max-clients", "--serve-rfc2217"}) {
    EXPECT_EQ(listing.find(start_only), std::string::npos) << start_only << " in " << listing;
  }
  bash.send("exit\n");
  EXPECT_EQ(bash.wait_exit(), 0);
}

// --- the Debian package ---

// Where a library the dynamic linker finds by its soname comes from: the package that holds
// it (the file may be listed below /lib or /usr/lib).
std::string package_of_library(const std::string& soname) {
  const e2e::Result cache = e2e::run("/sbin/ldconfig", {"-p"});
  const std::regex entry("\t" + std::regex_replace(soname, std::regex(R"([.+])"), R"(\$&)") +
                         R"( \(libc6,x86-64\) => (\S+))");
  std::smatch m;
  if (!std::regex_search(cache.output, m, entry)) return "";
  const std::string path = m[1].str();
  const std::string other = path.rfind("/usr/", 0) == 0 ? path.substr(4) : "/usr" + path;
  for (const std::string& p : {path, other}) {
    const e2e::Result owner = e2e::run("/usr/bin/dpkg-query", {"-S", p});
    if (owner.status == 0) return owner.output.substr(0, owner.output.find_first_of(":,"));
  }
  return "";
}

std::vector<std::string> needed_libraries(const std::string& exe) {
  const e2e::Result dump = e2e::run("/usr/bin/objdump", {"-p", exe});
  std::vector<std::string> names;
  const std::regex needed(R"(NEEDED\s+(\S+))");
  for (auto it = std::sregex_iterator(dump.output.begin(), dump.output.end(), needed);
       it != std::sregex_iterator(); ++it) {
    names.push_back((*it)[1].str());
  }
  return names;
}

// `make deb` from a build folder of its own, as on a fresh clone: it builds the programs and
// nothing else, and packs them with what they need.
TEST(DebianPackage, AFreshMakeDebBuildsOnlyWhatItPacksAndRunsFromAScratchRoot) {
  e2e::TempDir dir;
  const std::string build = dir.file("build");
  // The setup step (the packages the suite needs) is taken as done: the check installed them.
  // A make that runs the tests (make check) hands its own settings down; this one is a user's.
  const e2e::Result make = e2e::run(
      "/usr/bin/env", {"-u", "MAKEFLAGS", "-u", "MFLAGS", "-u", "MAKELEVEL", "-u", "DESTDIR", "make",
                       "-C", ZVX_SOURCE_DIR, "-o", "setup-programs", "-o", "setup-deb", "deb",
                       "BUILD=" + build, "JOBS=2"},
      {}, {}, 280s);
  ASSERT_EQ(make.status, 0) << make.output << make.error;
  // No test and no benchmark was built.
  for (const auto& entry : fs::recursive_directory_iterator(build)) {
    const fs::path& p = entry.path();
    // CMake's own probes and CPack's staging of the package are not the suite's.
    if (!entry.is_regular_file() || p.string().find("/CMakeFiles/") != std::string::npos ||
        p.string().find("/_CPack_Packages/") != std::string::npos) {
      continue;
    }
    const bool executable = (fs::status(p).permissions() & fs::perms::owner_exec) != fs::perms::none;
    EXPECT_FALSE(executable && p.parent_path() != fs::path(build + "/bin")) << p;
  }
  const std::string deb = build + "/zvx_" + version + "_amd64.deb";
  ASSERT_TRUE(fs::exists(deb));
  const auto field = [&](const char* name) {
    return e2e::run("/usr/bin/dpkg-deb", {"-f", deb, name}).output;
  };
  EXPECT_EQ(field("Package"), "zvx\n");
  EXPECT_EQ(field("Version"), version + "\n");
  EXPECT_NE(field("Recommends").find("bash-completion"), std::string::npos);
  // The long description is a paragraph: each of its lines begins with one blank, none with
  // two (a preformatted line).
  const std::vector<std::string> description = lines_of(field("Description"));
  ASSERT_GE(description.size(), 2u);
  for (std::size_t i = 1; i < description.size(); ++i) {
    EXPECT_EQ(description[i].rfind(' ', 0), 0u) << description[i];
    EXPECT_NE(description[i].rfind("  ", 0), 0u) << description[i];
    EXPECT_LE(description[i].size(), 80u) << description[i];
  }

  const std::string root = dir.file("root");
  ASSERT_EQ(e2e::run("/usr/bin/dpkg-deb", {"-x", deb, root}).status, 0);
  EXPECT_EQ(files_below(root + "/usr"), installed_files("lib/systemd/user"));
  EXPECT_NE(e2e::read_file(root + "/usr/lib/systemd/user/zvxd.service")
                .find("ExecStart=/usr/bin/zvxd --foreground\n"),
            std::string::npos);
  EXPECT_NE(e2e::read_file(root + "/usr/share/doc/zvx/copyright").find("Upstream-Name: zvx"),
            std::string::npos);

  // Depends names the package of every library a program loads, and each is installed here.
  const std::string depends = field("Depends");
  for (const std::string& c : commands) {
    for (const std::string& soname : needed_libraries(root + "/usr/bin/" + c)) {
      SCOPED_TRACE(c + " loads " + soname);
      const std::string package = package_of_library(soname);
      ASSERT_FALSE(package.empty());
      EXPECT_NE(depends.find(package + " ("), std::string::npos) << depends;
    }
  }
  const std::regex depended(R"(([a-z0-9][a-z0-9.+-]*) \()");
  for (auto it = std::sregex_iterator(depends.begin(), depends.end(), depended);
       it != std::sregex_iterator(); ++it) {
    const e2e::Result installed =
        e2e::run("/usr/bin/dpkg-query", {"-W", "-f=${Status}", (*it)[1].str()});
    EXPECT_EQ(installed.output, "install ok installed") << (*it)[1].str();
  }
  EXPECT_NE(depends.find("libgensio"), std::string::npos) << depends;

  // The installed driver and loopcheck, on a socket of the test's own.
  const std::string zvxd = root + "/usr/bin/zvxd";
  const std::string socket = dir.file("run/driver.sock");
  ASSERT_EQ(::mkdir(dir.file("run").c_str(), 0700), 0);
  const e2e::Result start = e2e::run(zvxd, {"--socket", socket, "--port", "0-1=loop,baud=115200"});
  ASSERT_EQ(start.status, 0) << start.error;
  {
    e2e::PtyProcess loopcheck(root + "/usr/bin/loopcheck", {"l=64", "f=1"}, {"ZVX_DRIVER=" + socket});
    EXPECT_TRUE(loopcheck.wait_for("Packet Size = 64"));
    EXPECT_TRUE(loopcheck.wait_for(" OK"));
    loopcheck.send("q");
    EXPECT_EQ(loopcheck.wait_exit(), 0);
    EXPECT_NE(loopcheck.output().find("Done"), std::string::npos);
  }
  const e2e::Result stop = e2e::run(zvxd, {"--socket", socket, "stop"});
  EXPECT_EQ(stop.status, 0) << stop.error;
  EXPECT_FALSE(fs::exists(socket));
  EXPECT_FALSE(fs::exists(socket + ".lock"));
}

// --- loopcheck's final screen for scripts ---

// A program with no controlling terminal, standard input /dev/null and standard output a
// file, stopped with SIGINT once the driver counts it among its clients.
int run_stopped_by_sigint(const std::string& exe, const std::vector<std::string>& args,
                          const std::string& socket, const std::string& out) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    const int in = ::open("/dev/null", O_RDONLY);
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || fd < 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(fd, 1);
    ::setenv("ZVX_DRIVER", socket.c_str(), 1);
    std::vector<std::string> all{exe};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(exe.c_str(), argv.data());
    ::_exit(127);
  }
  const bool connected = eventually([&] {
    return e2e::run(e2e::bin("zvxd"), {"status", "--socket", socket}).output.find("clients connected: 2") !=
           std::string::npos;
  }, 60s);
  ::kill(pid, SIGINT);
  int raw = 0;
  while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
  }
  if (!connected) return -1;
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
}

TEST(PlainTextScreen, LoopchecksFinalScreenGoesToStandardOutput) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::size_t rows;
  };
  for (const Row& row : {Row{"25 lines", {"l=64", "f=3"}, 25}, Row{"50 lines", {"l=64", "f=3", "-w"}, 50}}) {
    SCOPED_TRACE(row.name);
    e2e::Daemon d({"--port", "0-3=loop,baud=115200"});
    e2e::TempDir dir;
    const std::string out = dir.file("screen.txt");
    ASSERT_EQ(run_stopped_by_sigint(e2e::bin("loopcheck"), row.args, d.socket(), out), 0);
    const std::string text = e2e::read_file(out);
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << "escape sequences in " << text;
    const std::vector<std::string> lines = lines_of(text);
    ASSERT_EQ(lines.size(), row.rows) << text;
    EXPECT_NE(lines[0].find("Loopcheck v0.03"), std::string::npos) << text;
    EXPECT_NE(lines[0].find("Packet Size = 64"), std::string::npos) << text;
    EXPECT_EQ(lines[1].rfind("Average String Write Time =", 0), 0u) << text;
    EXPECT_EQ(lines[24].rfind("Done", 0), 0u) << text;
    for (const std::string& line : lines) {
      EXPECT_LE(line.size(), 80u);
      EXPECT_TRUE(line.empty() || line.back() != ' ');
    }
  }
}

// On a terminal with standard output sent to a file, the screen is drawn on the terminal and
// the file gets the final screen.
TEST(PlainTextScreen, OnATerminalWithStandardOutputInAFile) {
  e2e::Daemon d({"--port", "0-1=loop,baud=115200"});
  e2e::TempDir dir;
  const std::string out = dir.file("screen.txt");
  e2e::PtyProcess shell("/bin/sh", {"-c", "exec " + e2e::bin("loopcheck") + " l=64 f=1 > " + out},
                        {d.env()}, 25, 80);
  EXPECT_TRUE(shell.wait_for("Packet Size = 64"));
  shell.send("q");
  EXPECT_EQ(shell.wait_exit(), 0);
  const std::vector<std::string> lines = lines_of(e2e::read_file(out));
  ASSERT_EQ(lines.size(), 25u);
  EXPECT_NE(lines[0].find("Loopcheck v0.03"), std::string::npos);
  EXPECT_EQ(lines[24].rfind("Done", 0), 0u);
  // The terminal got the screen alone, not the plain text as well.
  EXPECT_EQ(shell.output().find("Packet Size = 64\r\n"), std::string::npos);
}

}  // namespace
