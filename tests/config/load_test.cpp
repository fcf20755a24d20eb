// Finding and reading the configuration file. Each test runs in a fresh
// working directory with its own HOME and XDG_CONFIG_HOME, all restored after.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "config/config.h"
#include "log/log.h"
#include "support/temp_dir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

// Saves one environment variable when constructed and restores it when destroyed: it is set back
// to the saved text if it existed and removed if it did not. Only the name pointer is kept, not a
// copy, so the name must outlive the object, and the fixture passes string literals.
class ScopedEnv {
 public:
  explicit ScopedEnv(const char* name) : name_(name) {
    if (const char* value = std::getenv(name)) saved_ = value;
  }
  ~ScopedEnv() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  // set and unset change only the live environment, not the saved value, so the destructor still
  // restores the state from before the test.
  void set(const std::string& value) const { ::setenv(name_, value.c_str(), 1); }
  void unset() const { ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

// Member order matters. dir_ comes first, then saved_cwd_, then home_ and xdg_, so both variables
// are captured before the constructor body changes them. The destructor body moves back to the old
// directory before any member, dir_ included, is destroyed.
class ConfigLoad : public ::testing::Test {
 protected:
  ConfigLoad() : saved_cwd_(fs::current_path()) {
    fs::create_directories(work_dir());
    fs::current_path(work_dir());
    // HOME points at dir/home, the tree that home_file() lives under. XDG_CONFIG_HOME is removed,
    // so the user search starts from HOME unless a test sets it.
    home_.set((dir_.path() / "home").string());
    xdg_.unset();
  }
  ~ConfigLoad() override { fs::current_path(saved_cwd_); }

  fs::path work_dir() const { return dir_.path() / "work"; }
  // This is HOME/.config/quorvel/config.yaml for the HOME set in the constructor.
  fs::path home_file() const { return dir_.path() / "home/.config/quorvel/config.yaml"; }
  // A valid configuration that names where it came from.
  static std::string marked(const std::string& origin) { return "llm:\n  model: " + origin + "\n"; }
  void write(const fs::path& path, const std::string& text) const {
    // TempDir::write takes a path relative to the temporary directory, so absolute paths are made
    // relative first. Every path passed here must lie under dir_.
    dir_.write(fs::relative(path, dir_.path()).string(), text);
  }

  test::TempDir dir_;
  fs::path saved_cwd_;
  ScopedEnv home_{"HOME"};
  ScopedEnv xdg_{"XDG_CONFIG_HOME"};
};

std::string loaded_from(const Expected<Config, ConfigError>& config) {
  // Yields the model name, which each marked() file sets to its origin, or else the error text. A
  // failed EXPECT_EQ therefore shows which file loaded or why none did.
  return config ? config->llm.model : "error: " + config.error().display();
}

TEST_F(ConfigLoad, ExplicitPathComesFirstAndLogsNothing) {
  write(work_dir() / "quorvel.yaml", marked("explicit"));
  write(work_dir() / "config/default.yaml", marked("default"));
  write(home_file(), marked("home"));
  log::ScopedCapture capture;
  // The given path is resolved against the working directory and wins over both fallbacks, and
  // taking it logs nothing.
  EXPECT_EQ(loaded_from(Config::load("quorvel.yaml")), "explicit");
  EXPECT_TRUE(capture.lines().empty());
}

TEST_F(ConfigLoad, FallsBackToConfigDefaultYaml) {
  write(work_dir() / "config/default.yaml", marked("default"));
  write(home_file(), marked("home"));
  log::ScopedCapture capture;
  // When the given file is absent, config/default.yaml relative to the working directory comes
  // next. Using it logs exactly one Info line that quotes the relative path.
  EXPECT_EQ(loaded_from(Config::load("quorvel.yaml")), "default");
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0].level, log::Level::Info);
  EXPECT_EQ(lines[0].target, "quorvel::config");
  EXPECT_EQ(lines[0].message, "Using default configuration from: \"config/default.yaml\"");
}

TEST_F(ConfigLoad, FallsBackToTheUserDirectoryUnderHome) {
  write(home_file(), marked("home"));
  log::ScopedCapture capture;
  EXPECT_EQ(loaded_from(Config::load("quorvel.yaml")), "home");
  ASSERT_EQ(capture.lines().size(), 1U);
  // The log names the user file by its full path, which here lies under the temporary HOME.
  EXPECT_EQ(capture.lines()[0].message, "Using user configuration from: \"" + home_file().string() + "\"");
}

TEST_F(ConfigLoad, AbsoluteXdgConfigHomeReplacesHome) {
  write(home_file(), marked("home"));
  write(dir_.path() / "xdg/quorvel/config.yaml", marked("xdg"));
  // An absolute XDG_CONFIG_HOME is itself the base, so the file is read from
  // XDG_CONFIG_HOME/quorvel/config.yaml with no .config step.
  xdg_.set((dir_.path() / "xdg").string());
  EXPECT_EQ(loaded_from(Config::load("quorvel.yaml")), "xdg");

  // A relative XDG_CONFIG_HOME is not used; HOME is.
  write(work_dir() / "xdg/quorvel/config.yaml", marked("relative xdg"));
  // The relative value names a directory that does exist under the working directory, yet the
  // search goes back to HOME.
  xdg_.set("xdg");
  EXPECT_EQ(loaded_from(Config::load("quorvel.yaml")), "home");
}

TEST_F(ConfigLoad, NothingFoundNamesTheGivenPath) {
  write(dir_.path() / "xdg/other.yaml", marked("unrelated"));
  xdg_.set((dir_.path() / "xdg").string());
  // The first pass has HOME set and the second removes it. Neither the XDG directory, which holds
  // no quorvel/config.yaml, nor a missing HOME turns into a different error. The message quotes
  // the given path with its inner quotes escaped.
  for (bool with_home : {true, false}) {
    if (!with_home) home_.unset();
    const auto config = Config::load("my \"conf\".yaml");
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().kind(), ConfigError::Kind::NotFound);
    EXPECT_EQ(config.error().payload(),
              "Configuration file not found: \"my \\\"conf\\\".yaml\". Create one from config/default.yaml");
  }
}

TEST_F(ConfigLoad, FirstExistingCandidateDecidesEvenWhenBroken) {
  write(work_dir() / "config/default.yaml", marked("default"));
  write(home_file(), marked("home"));

  write(work_dir() / "broken.yaml", "server: [\n");
  // The given file exists, so its syntax error is returned and the valid default and user files
  // are never tried.
  EXPECT_EQ(Config::load("broken.yaml").error().kind(), ConfigError::Kind::Parse);

  fs::create_directories(work_dir() / "a-directory");
  const auto directory = Config::load("a-directory");
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().kind(), ConfigError::Kind::FileRead);
  // A directory counts as existing. Reading it fails with the OS error text and code rather than
  // NotFound.
  EXPECT_EQ(directory.error().display(), "Failed to read configuration file: Is a directory (os error 21)");

  // A broken config/default.yaml does not fall through to the user file.
  write(work_dir() / "config/default.yaml", "server: {bind: \"\"}\n");
  // absent.yaml is missing, so config/default.yaml decides. Its empty bind fails validation, and
  // that error is returned instead of falling through to the user file.
  EXPECT_EQ(Config::load("absent.yaml").error().debug(), "Validation(\"server.bind must not be empty\")");
}

TEST_F(ConfigLoad, LinksAreFollowed) {
  write(dir_.path() / "target.yaml", marked("target"));
  fs::create_symlink(dir_.path() / "target.yaml", work_dir() / "link.yaml");
  // A symlink to a valid file loads the target's content.
  EXPECT_EQ(loaded_from(Config::load("link.yaml")), "target");

  // A dangling link does not exist: the search goes on.
  write(work_dir() / "config/default.yaml", marked("default"));
  fs::create_symlink(dir_.path() / "nowhere.yaml", work_dir() / "dangling.yaml");
  // The link's target is missing, so the link counts as absent and the search reaches
  // config/default.yaml.
  EXPECT_EQ(loaded_from(Config::load("dangling.yaml")), "default");
}

TEST_F(ConfigLoad, FileReadFailures) {
  // load_from_file reads exactly the given path with no fallback search, so a missing file is a
  // FileRead error, not NotFound.
  const auto missing = Config::load_from_file("missing.yaml");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ConfigError::Kind::FileRead);
  EXPECT_EQ(missing.error().debug(), "FileRead(Os { code: 2, message: \"No such file or directory\" })");

  // Latin-1, an overlong '/', a UTF-16 surrogate, a sequence cut short at the end.
  for (const char* bad : {"caf\xe9", "\xc0\xaf", "\xed\xa0\x80", "\xf0\x9f\x99"}) {
    // Each invalid byte sequence fails the whole read with one fixed message, reported as a read
    // failure rather than a YAML error.
    write(work_dir() / "bad.yaml", std::string("llm:\n  model: ") + bad);
    const auto config = Config::load_from_file("bad.yaml");
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().display(),
              "Failed to read configuration file: stream did not contain valid UTF-8");
  }

  write(work_dir() / "utf8.yaml", "llm:\n  model: caf\xc3\xa9 \xf0\x9f\x99\x82\n");
  // Valid multi-byte text comes through byte for byte.
  EXPECT_EQ(loaded_from(Config::load_from_file("utf8.yaml")), "caf\xc3\xa9 \xf0\x9f\x99\x82");

  // An existing file with no permissions makes load fail with FileRead instead of moving on to a
  // fallback. The check is skipped for root, whose reads ignore file modes.
  if (::geteuid() != 0) {  // root reads anything
    write(work_dir() / "locked.yaml", marked("locked"));
    fs::permissions(work_dir() / "locked.yaml", fs::perms::none);
    EXPECT_EQ(Config::load("locked.yaml").error().kind(), ConfigError::Kind::FileRead);
  }
}

}  // namespace
}  // namespace quorvel
