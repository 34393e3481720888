// The login agent's systemd user unit, with `systemctl` replaced.
#include "install/service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "base/files.h"
#include "base/path.h"
#include "base/process.h"
#include "base/strings.h"

namespace pellora::install {
namespace {

// Runs install, uninstall and migration end to end in throwaway folders under /tmp, for systemd
// and for launchd. The first fixture swaps runSystemctl for a lambda that records each command
// line and reports success; the second puts a fake launchctl on PATH that keeps its state in
// files. Both point HOME and PELLORA_HOME into the throwaway folder before each test, because the
// code under test reads the environment. Tests then compare the files written, the text printed
// and the calls made, so the order of calls is part of what they hold fixed.
class LoginAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/pellora-service-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // The space, "%" and "$" make every value derived from the home folder pass through the unit's
    // quoting rules.
    home_ = root_ + "/home %a $b";
    ASSERT_TRUE(base::MkdirAll(home_, 0755));
    if (const char* h = std::getenv("HOME")) oldHome_ = h;
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("PELLORA_HOME", (home_ + "/state").c_str(), 1);
    ::unsetenv("PELLORA_SERVICE_LABEL");
    saved_ = runSystemctl;
    // The lambda holds `this`, so TearDown has to put the saved runner back before the fixture is
    // destroyed.
    runSystemctl = [this](const std::vector<std::string>& args) {
      std::string line;
      for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
      calls_.push_back(line);
      return CommandRun{"", std::nullopt};
    };
  }
  void TearDown() override {
    runSystemctl = saved_;
    ::setenv("HOME", oldHome_.c_str(), 1);
    ::unsetenv("PELLORA_HOME");
    (void)base::RemoveAll(root_);
  }
  // The program need not exist: realpath then fails in ServiceInstallWith and the path is used as
  // given. Printed text is gathered in out_.
  Options options() { return Options{{}, "/opt/tools 100%/pellora", [this](std::string_view s) { out_ += s; }}; }

  std::string root_, home_, oldHome_, out_;
  std::vector<std::string> calls_;
  CommandRunner saved_;
};

TEST_F(LoginAgent, WritesTheUnitLoadsItAndTakesItAway) {
  // "/usr/bin" is also one of the built-in folders; given here as an extra, it has to come first
  // in PATH.
  ASSERT_TRUE(ServiceInstallWith({"/usr/bin", "/x/claude-dir"}, options()));
  const std::string unit = home_ + "/.config/systemd/user/com.tolvo.pellora.daemon.service";
  auto text = base::ReadFile(unit);
  ASSERT_TRUE(text);
  // The first word is the program to run and the second its argv[0]. They are equal here because
  // the path holds "%", doubled in both, but no "$", which is doubled in the second alone.
  EXPECT_NE(text->find("ExecStart=@\"/opt/tools 100%%/pellora\" \"/opt/tools 100%%/pellora\" daemon\n"),
            std::string::npos)
      << *text;
  // The extra folders lead in the order given, and the home's own .local/bin, under /tmp, follows
  // them.
  EXPECT_NE(text->find("Environment=\"PATH=/usr/bin:/x/claude-dir:" + std::string("/tmp") ), std::string::npos) << *text;
  // "%" is doubled but "$" stays single: variables are not expanded in Environment= values, so a
  // doubled "$" would reach the daemon as two characters.
  EXPECT_NE(text->find("Environment=\"HOME=" + root_ + "/home %%a $b\"\n"), std::string::npos) << *text;
  // The path after "append:" is not quoted, so its spaces stand as they are and "%" alone is
  // doubled.
  EXPECT_NE(text->find("StandardOutput=append:" + root_ + "/home %%a $b/state/launchd.log\n"), std::string::npos);
  EXPECT_NE(text->find("Restart=always\nRestartSec=10\n"), std::string::npos);
  EXPECT_TRUE(text->ends_with("[Install]\nWantedBy=default.target\n"));
  struct stat st{};
  ASSERT_EQ(::stat(unit.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // No unit was there before, so a single `enable --now` both enables and starts it. Had an older
  // unit with other text been found, the calls would be `enable` and then `restart`.
  EXPECT_EQ(calls_, (std::vector<std::string>{"--user daemon-reload",
                                              "--user enable --now com.tolvo.pellora.daemon.service"}));
  // Messages show the plain paths, with a single "%"; the escaping belongs to the unit's text.
  EXPECT_EQ(out_, "Installed " + unit + ", running /opt/tools 100%/pellora daemon at login.\nLog: " + home_ +
                      "/state/launchd.log\n");

  // systemd's own reading of a unit whose program exists, with "%" and "$"
  // in every value, where systemd-analyze is installed.
  if (base::LookPath("systemd-analyze")) {
    std::string program = home_ + "/bin 100%/pellora";
    ASSERT_TRUE(base::MkdirAll(base::Dir(program), 0755));
    // `verify` also checks that the program exists and can be executed, hence a real script with
    // mode 0755.
    ASSERT_TRUE(base::WriteFile(program, "#!/bin/sh\n", 0755));
    // serviceUnit only builds text, so this neither touches the installed unit nor adds to calls_.
    auto checked = serviceUnit(program, home_ + "/state/launchd.log", home_, {});
    ASSERT_TRUE(checked);
    std::string copy = root_ + "/pellora-check.service";
    ASSERT_TRUE(base::WriteFile(copy, *checked, 0644));
    base::RunOptions o;
    o.args = {"systemd-analyze", "verify", copy};
    auto r = base::Run(o);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit.code, 0) << r->stderr_text;
    // Warnings can come with exit status 0, so stderr has to be empty as well.
    EXPECT_EQ(r->stderr_text, "") << *checked;
    // systemd runs the first word as written and expands "$" in argv[0].
    EXPECT_NE(checked->find("ExecStart=@\"" + root_ + "/home %%a $b/bin 100%%/pellora\" \"" + root_ +
                            "/home %%a $$b/bin 100%%/pellora\" daemon\n"),
              std::string::npos)
        << *checked;
  }

  out_.clear();
  calls_.clear();
  ASSERT_TRUE(ServiceUninstall(options()));
  EXPECT_FALSE(base::Exists(unit));
  // The agent is disabled and stopped while systemd can still find its unit; the file is removed
  // after that.
  EXPECT_EQ(calls_.front(), "--user disable --now com.tolvo.pellora.daemon.service");
  EXPECT_EQ(out_, "Removed " + unit + ".\n");
  // The second removal finds no file, which ServiceUninstall reports in its message and not as an
  // error.
  ASSERT_TRUE(ServiceUninstall(options())) << "no unit is no failure";
}

TEST_F(LoginAgent, RefusesALineBreakAndHonoursTheLabel) {
  auto o = options();
  // Written into the unit as it stands, the text after the line break would become a directive of
  // its own.
  o.executable = "/opt/pellora\nExecStartPre=/bin/evil";
  auto st = ServiceInstall(o);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("line break"), std::string::npos);
  // serviceUnit refuses the value before systemdInstall writes a file or runs systemctl.
  EXPECT_TRUE(calls_.empty());
  ::setenv("PELLORA_SERVICE_LABEL", "  my.label ", 1);
  EXPECT_EQ(serviceUnitPath("/h"), "/h/.config/systemd/user/my.label.service");
  ::unsetenv("PELLORA_SERVICE_LABEL");
  // "/bin" keeps its first place and is dropped where the built-in list repeats it, and the empty
  // entry is skipped. An empty entry in PATH would mean the working directory.
  EXPECT_EQ(servicePath("/h", {"/bin", "", "/a"}), "/bin:/a:/h/.local/bin:/opt/homebrew/bin:/usr/local/bin:/usr/bin:/usr/sbin:/sbin");
}

// The launchd agent, with the fake `launchctl` of test/fakes first on PATH:
// it keeps the loaded labels in a folder, can hold a daemon that does not
// stop and can refuse to load a label.
class LaunchAgent : public ::testing::Test {
 protected:
  // Sets up the home folder, the fake's folder and the environment that both the code under test
  // and the fake read. The launchd branch is chosen explicitly, so these tests do not depend on
  // the operating system they run on.
  void SetUp() override {
    char tmpl[] = "/tmp/pellora-launchd-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    home_ = root_ + "/home";
    fake_ = root_ + "/launchctl";
    agents_ = home_ + "/Library/LaunchAgents/";
    ASSERT_TRUE(base::MkdirAll(agents_, 0755));
    ASSERT_TRUE(base::MkdirAll(fake_ + "/loaded", 0755));
    // Only variables that are set are saved, so TearDown has a value for each one it restores.
    for (const char* name : {"HOME", "PATH"})
      if (const char* v = std::getenv(name)) saved_.emplace_back(name, v);
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("PATH", (std::string(PELLORA_TESTDATA) + "/fakes:/usr/bin:/bin").c_str(), 1);
    ::setenv("FAKE_LAUNCHCTL_DIR", fake_.c_str(), 1);
    ::setenv("PELLORA_HOME", (home_ + "/state").c_str(), 1);
    for (const char* name : {"PELLORA_SERVICE_LABEL", "BRASK_HOME"}) ::unsetenv(name);
    loginAgentKind = LoginAgentKind::kLaunchd;
    // The cases with a daemon that does not stop wait this long, in place of ten seconds each.
    serviceStopWait = std::chrono::milliseconds(300);
    // launchctl names a service as gui/<uid>/<label>. `bootstrap` takes the domain alone, so the
    // expectations for it cut off the final slash.
    gui_ = "gui/" + std::to_string(::getuid()) + "/";
  }
  void TearDown() override {
    loginAgentKind = LoginAgentKind::kSystemd;
    serviceStopWait = std::chrono::seconds(10);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
    for (const char* name : {"FAKE_LAUNCHCTL_DIR", "PELLORA_HOME", "PELLORA_SERVICE_LABEL", "BRASK_HOME"})
      ::unsetenv(name);
    (void)base::RemoveAll(root_);
  }
  Options options() { return Options{{}, program_, [this](std::string_view s) { out_ += s; }}; }
  // The launchctl calls since the last look.
  std::vector<std::string> calls() {
    // Reading the log also deletes it. With no log the result is empty, which is how tests show
    // that launchctl was not run.
    auto text = base::ReadFile(fake_ + "/calls");
    (void)base::Remove(fake_ + "/calls");
    std::vector<std::string> out;
    if (text)
      for (const auto& line : base::Split(base::TrimSpace(*text), "\n")) out.push_back(line);
    return out;
  }
  bool loaded(const std::string& label) { return base::Exists(fake_ + "/loaded/" + label); }
  // A legacy agent's property list on disk, loaded or not.
  void legacy(const std::string& label, bool load, const std::string& program = "/usr/bin/true") {
    // Both files are written directly and not through launchctl, so this setup leaves nothing in
    // the call log.
    auto plist = ServicePlist(program, "/old/launchd.log", home_);
    ASSERT_TRUE(plist);
    ASSERT_TRUE(base::WriteFile(agents_ + label + ".plist", *plist, 0644));
    if (load) {
      ASSERT_TRUE(base::WriteFile(fake_ + "/loaded/" + label, *plist, 0644));
    }
  }
  // Drops a marker file that changes how the fake treats one label: "stuck" keeps it loaded
  // through a bootout, and "fail-bootstrap" makes loading it fail.
  void flag(const std::string& kind, const std::string& label) {
    ASSERT_TRUE(base::MkdirAll(fake_ + "/" + kind, 0755));
    ASSERT_TRUE(base::WriteFile(fake_ + "/" + kind + "/" + label, "", 0644));
  }

  std::string root_, home_, fake_, agents_, gui_, out_;
  std::string program_ = "/opt/tools/pellora";
  std::vector<std::pair<std::string, std::string>> saved_;
  const std::string label_ = "com.tolvo.pellora.daemon", brask_ = "com.tavibrenek.brask",
                    oldPellora_ = "com.tavibrenek.pellora.daemon";
};

TEST_F(LaunchAgent, APropertyListFilledInAndEscaped) {
  ::setenv("PELLORA_HOME", "/st & <ate>", 1);
  // The line break in the home folder is accepted here and written as &#xA;, whereas serviceUnit
  // refuses one. "/bin" is both an extra and a built-in folder and appears once, at its first
  // place.
  auto plist = servicePlist("/opt/\"pellora\"", "/st & <ate>/launchd.log", "/Users/a\nb", {"/x'y", "/bin"});
  ASSERT_TRUE(plist);
  // The whole text is compared, so a change to the layout, the order of keys or the built-in
  // folders has to be made here too.
  EXPECT_EQ(*plist,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n<dict>\n"
            "\t<key>Label</key>\n\t<string>com.tolvo.pellora.daemon</string>\n"
            "\t<key>ProgramArguments</key>\n\t<array>\n\t\t<string>/opt/&#34;pellora&#34;</string>\n"
            "\t\t<string>daemon</string>\n\t</array>\n"
            "\t<key>RunAtLoad</key>\n\t<true/>\n\t<key>KeepAlive</key>\n\t<true/>\n"
            "\t<key>ThrottleInterval</key>\n\t<integer>10</integer>\n"
            "\t<key>EnvironmentVariables</key>\n\t<dict>\n"
            "\t\t<key>PATH</key>\n\t\t<string>/x&#39;y:/bin:/Users/a&#xA;b/.local/bin:/opt/homebrew/bin:/usr/local/bin:"
            "/usr/bin:/usr/sbin:/sbin</string>\n"
            "\t\t<key>HOME</key>\n\t\t<string>/Users/a&#xA;b</string>\n"
            "\t\t<key>PELLORA_HOME</key>\n\t\t<string>/st &amp; &lt;ate&gt;</string>\n"
            "\t</dict>\n"
            "\t<key>StandardOutPath</key>\n\t<string>/st &amp; &lt;ate&gt;/launchd.log</string>\n"
            "\t<key>StandardErrorPath</key>\n\t<string>/st &amp; &lt;ate&gt;/launchd.log</string>\n"
            "</dict>\n</plist>\n");
  ::unsetenv("PELLORA_HOME");
  auto bare = ServicePlist("/p", "/l", "/h");
  ASSERT_TRUE(bare);
  // With PELLORA_HOME unset the key is left out altogether, not written with an empty value.
  EXPECT_EQ(bare->find("PELLORA_HOME"), std::string::npos);

  struct Case {
    std::string in, out;
  };
  // Tab and carriage return become references, since an XML parser would otherwise normalise a
  // bare carriage return. The byte ff is not UTF-8, and ef bf be is valid UTF-8 for U+FFFE, which
  // XML does not allow; both become U+FFFD. The case with a NUL gives its length, 11, because the
  // literal would otherwise end at the NUL.
  for (const Case& c : std::vector<Case>{{"a\tb\rc", "a&#x9;b&#xD;c"},
                                         {"caf\xc3\xa9 \xe2\x9c\x94", "caf\xc3\xa9 \xe2\x9c\x94"},
                                         {"bad \xff byte", "bad \xef\xbf\xbd byte"},
                                         {std::string("nul \0 and \x01", 11), "nul \xef\xbf\xbd and \xef\xbf\xbd"},
                                         {"\xef\xbf\xbe", "\xef\xbf\xbd"}})
    EXPECT_EQ(xmlEscape(c.in), c.out) << c.in;
}

TEST_F(LaunchAgent, ThePropertyListsProgramIsReadBack) {
  struct Case {
    std::string name, text, program;
  };
  const std::string head = "<?xml version=\"1.0\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"x\">\n";
  // The reader has to decode entities and CDATA, trim the string and pass over arrays under other
  // keys. The first text never closes its plist element and is still read, while a string cut off
  // before its end tag gives "", as does an unknown entity.
  for (const Case& c : std::vector<Case>{
           {"entities", head + "<plist><dict><!-- old --><key>ProgramArguments</key><array>"
                               "<string> /opt/a &amp; b&#x2F;pellora </string><string>daemon</string></array></dict>",
            "/opt/a & b/pellora"},
           {"cdata", "<dict><key>ProgramArguments</key><array><string><![CDATA[/x<y>]]></string></array></dict>",
            "/x<y>"},
           {"another array first", "<dict><key>Other</key><array><string>/no</string></array>"
                                   "<key>ProgramArguments</key><array><string>/yes</string></array></dict>",
            "/yes"},
           {"no arguments", "<dict><key>Program</key><string>/usr/bin/x</string></dict>", ""},
           {"an empty string", "<dict><key>ProgramArguments</key><array><string/></array></dict>", ""},
           {"a bad entity", "<dict><key>ProgramArguments</key><array><string>/a&bogus;</string></array></dict>", ""},
           {"cut short", "<dict><key>ProgramArguments</key><array><string>/a", ""},
       }) {
    ASSERT_TRUE(base::WriteFile(root_ + "/p.plist", c.text, 0644));
    EXPECT_EQ(plistProgram(root_ + "/p.plist"), c.program) << c.name;
  }
  EXPECT_EQ(plistProgram(root_ + "/missing.plist"), "");
  // A round trip: what servicePlist escapes, plistProgram has to give back unchanged, the tab and
  // both kinds of quote included.
  const std::string odd = "/Apps/R&D <\"new\">/it's\ttabbed/pellora";
  auto plist = ServicePlist(odd, "/l", "/h");
  ASSERT_TRUE(plist);
  ASSERT_TRUE(base::WriteFile(root_ + "/p.plist", *plist, 0644));
  EXPECT_EQ(plistProgram(root_ + "/p.plist"), odd);
}

TEST_F(LaunchAgent, InstallsLoadsReplacesTheRunningOneAndUninstalls) {
  ASSERT_TRUE(ServiceInstallWith({"/opt/claude-dir"}, options()));
  const std::string plist = agents_ + label_ + ".plist";
  EXPECT_EQ(out_, "Installed " + plist + ", running /opt/tools/pellora daemon at login.\nLog: " + home_ +
                      "/state/launchd.log\n");
  // The two legacy labels are looked up first. Then the current label is booted out although
  // nothing is loaded yet, looked up to see that it has gone, and only then bootstrapped.
  EXPECT_EQ(calls(), (std::vector<std::string>{"print " + gui_ + brask_, "print " + gui_ + oldPellora_,
                                               "bootout " + gui_ + label_, "print " + gui_ + label_,
                                               "bootstrap " + gui_.substr(0, gui_.size() - 1) + " " + plist}));
  struct stat st{};
  ASSERT_EQ(::stat(plist.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_TRUE(loaded(label_));
  EXPECT_EQ(plistProgram(plist), "/opt/tools/pellora");
  EXPECT_NE(base::ReadFile(plist)->find("<string>/opt/claude-dir:" + home_ + "/.local/bin:"), std::string::npos);

  // Again while it runs: stopped, written anew and loaded again.
  out_.clear();
  ASSERT_TRUE(ServiceInstall(options())) << out_;
  auto again = calls();
  // The same five calls as the first time, so the bootout of the running daemon is again the
  // third, at index 2.
  ASSERT_EQ(again.size(), 5u);
  EXPECT_EQ(again[2], "bootout " + gui_ + label_);
  EXPECT_TRUE(loaded(label_)) << "the fake loads no label twice";

  out_.clear();
  ASSERT_TRUE(ServiceUninstall(options()));
  // Uninstalling boots out the legacy labels as well, and without looking them up first.
  EXPECT_EQ(calls(), (std::vector<std::string>{"bootout " + gui_ + brask_, "bootout " + gui_ + oldPellora_,
                                               "bootout " + gui_ + label_}));
  EXPECT_FALSE(loaded(label_));
  EXPECT_FALSE(base::Exists(plist));
  EXPECT_EQ(out_, "Removed " + plist + ".\n");
  out_.clear();
  ASSERT_TRUE(ServiceUninstall(options())) << "no file is no failure";
  // Under launchd the message is the same whether or not the file was there; the systemd side
  // words the two cases differently.
  EXPECT_EQ(out_, "Removed " + plist + ".\n");
}

TEST_F(LaunchAgent, LegacyAgentsAreTakenOver) {
  // One agent is loaded and the other is only a file on disk; both have to be taken over and
  // reported.
  legacy(brask_, true);
  legacy(oldPellora_, false);
  ASSERT_TRUE(ServiceInstall(options()));
  EXPECT_EQ(out_, "Replaced the old agent " + brask_ + ".\nReplaced the old agent " + oldPellora_ +
                      ".\nInstalled " + agents_ + label_ + ".plist, running /opt/tools/pellora daemon at login.\nLog: " +
                      home_ + "/state/launchd.log\n");
  EXPECT_FALSE(loaded(brask_));
  EXPECT_TRUE(loaded(label_));
  EXPECT_FALSE(base::Exists(agents_ + brask_ + ".plist"));
  EXPECT_FALSE(base::Exists(agents_ + oldPellora_ + ".plist"));

  // Under a label of its own the legacy agents are not looked at.
  calls();
  legacy(brask_, true);
  ::setenv("PELLORA_SERVICE_LABEL", " my.label ", 1);
  out_.clear();
  ASSERT_TRUE(ServiceInstall(options()));
  // legacyLabels is empty under any label but the default, so the two lookups of the default
  // install are missing and three calls remain.
  EXPECT_EQ(calls(), (std::vector<std::string>{"bootout " + gui_ + "my.label", "print " + gui_ + "my.label",
                                               "bootstrap " + gui_.substr(0, gui_.size() - 1) + " " + agents_ +
                                                   "my.label.plist"}));
  EXPECT_TRUE(loaded(brask_));
  auto moved = MigrateService(options());
  ASSERT_TRUE(moved);
  // Migration likewise finds nothing to move under such a label, and does not run launchctl.
  EXPECT_TRUE(moved->empty());
  EXPECT_TRUE(calls().empty());
}

TEST_F(LaunchAgent, AgentsThatDoNotStopAreLoadedBackAsTheyWere) {
  struct Case {
    std::string name, stuck, failBootstrap, error;
    bool written;  // the current label's property list stays
  };
  // The three points at which an install can fail. A stuck legacy agent stops it before the new
  // file is written. A stuck current daemon stops it later, and the new file stays. After a failed
  // load the new file is taken away again, because the legacy agents that were stopped are loaded
  // back.
  for (const Case& c : std::vector<Case>{
           {"a legacy agent", oldPellora_, "",
            "the old agent " + oldPellora_ + " is still running after launchctl bootout; not starting " + label_ +
                " beside it",
            false},
           {"the current label's daemon", label_, "",
            label_ + " is still running after launchctl bootout; not starting a second copy", true},
           {"a failed load", "", label_,
            "launchctl bootstrap: exit status 5: Bootstrap failed: 5: Input/output error", false},
       }) {
    (void)base::RemoveAll(fake_);
    // Removing the fake's folder also clears the markers and loaded labels of the case before; the
    // folder of loaded labels has to be there again before anything is loaded.
    ASSERT_TRUE(base::MkdirAll(fake_ + "/loaded", 0755));
    (void)base::Remove(agents_ + label_ + ".plist");
    legacy(brask_, true);
    legacy(oldPellora_, true);
    if (c.stuck == label_) {
      // The daemon has to count as loaded already, or there would be nothing for the bootout to
      // leave running.
      ASSERT_TRUE(base::WriteFile(fake_ + "/loaded/" + label_, "", 0644));
    }
    if (!c.stuck.empty()) flag("stuck", c.stuck);
    if (!c.failBootstrap.empty()) flag("fail-bootstrap", c.failBootstrap);
    out_.clear();
    auto st = ServiceInstall(options());
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message(), c.error) << c.name;
    // ServiceInstallWith prints what it replaced only after the agent is installed, so a failed
    // install does not claim a takeover that was undone.
    EXPECT_EQ(out_, "") << c.name;
    // The legacy agents run again from their files, which stay.
    EXPECT_TRUE(loaded(brask_)) << c.name;
    EXPECT_TRUE(loaded(oldPellora_)) << c.name;
    EXPECT_TRUE(base::Exists(agents_ + brask_ + ".plist")) << c.name;
    EXPECT_EQ(base::Exists(agents_ + label_ + ".plist"), c.written) << c.name;
  }

  // A failed load with no legacy agent stopped keeps the new file.
  (void)base::RemoveAll(fake_);
  (void)base::Remove(agents_ + brask_ + ".plist");
  (void)base::Remove(agents_ + oldPellora_ + ".plist");
  flag("fail-bootstrap", label_);
  ASSERT_FALSE(ServiceInstall(options()));
  // With no older agent to go back to, the file is kept, unlike in the third case above.
  EXPECT_TRUE(base::Exists(agents_ + label_ + ".plist"));
}

TEST_F(LaunchAgent, MigrateMovesALegacyAgentToTheDefaultLabel) {
  auto none = MigrateService(options());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // A legacy list that names no program is not taken over, just as when there is no list at all.
  ASSERT_TRUE(base::WriteFile(agents_ + brask_ + ".plist", "<dict><key>Label</key><string>x</string></dict>", 0644));
  none = MigrateService(options());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(calls().empty());

  // The last legacy list that names a program wins; one that is gone gives
  // way to the running executable.
  const std::string kept = root_ + "/old pellora";
  ASSERT_TRUE(base::WriteFile(kept, "#!/bin/sh\n", 0755));
  // The first legacy list names a program that does not exist and the second one that does, so the
  // second decides what the new agent runs. Both labels are still moved.
  legacy(brask_, true, "/gone/pellora");
  legacy(oldPellora_, true, kept);
  ::unsetenv("PELLORA_HOME");
  ::setenv("BRASK_HOME", (root_ + "/brask").c_str(), 1);
  // BRASK_HOME is set and PELLORA_HOME is not, which tells the two state folder rules apart:
  // ServiceInstall would use the former home, while migration goes to ~/.pellora.
  auto moved = MigrateService(options());
  ASSERT_TRUE(moved) << moved.error().Message();
  EXPECT_EQ(*moved, (std::vector<std::string>{brask_, oldPellora_}));
  const std::string plist = agents_ + label_ + ".plist";
  EXPECT_EQ(plistProgram(plist), kept);
  EXPECT_NE(base::ReadFile(plist)->find("<string>" + home_ + "/.pellora/launchd.log</string>"), std::string::npos)
      << "the former home is not consulted here";
  EXPECT_TRUE(loaded(label_));
  EXPECT_FALSE(loaded(brask_));
  EXPECT_FALSE(base::Exists(agents_ + oldPellora_ + ".plist"));

  (void)base::Remove(plist);
  // This time the only legacy list names a missing program, so the executable from the options is
  // used. The agent is not loaded either, which shows that the file alone is enough to be moved.
  legacy(brask_, false, "/gone/pellora");
  calls();
  moved = MigrateService(options());
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, (std::vector<std::string>{brask_}));
  EXPECT_EQ(plistProgram(plist), "/opt/tools/pellora");
}

}  // namespace
}  // namespace pellora::install
