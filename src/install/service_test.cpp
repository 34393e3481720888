// The login agent's systemd user unit, with `systemctl` replaced.
#include "install/service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "base/files.h"
#include "base/path.h"
#include "base/process.h"

namespace pellora::install {
namespace {

class LoginAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pellora-service-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    home_ = root_ + "/home %a $b";
    ASSERT_TRUE(base::MkdirAll(home_, 0755));
    if (const char* h = std::getenv("HOME")) oldHome_ = h;
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("PELLORA_HOME", (home_ + "/state").c_str(), 1);
    ::unsetenv("PELLORA_SERVICE_LABEL");
    saved_ = runSystemctl;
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
  Options options() { return Options{{}, "/opt/tools 100%/pellora", [this](std::string_view s) { out_ += s; }}; }

  std::string root_, home_, oldHome_, out_;
  std::vector<std::string> calls_;
  CommandRunner saved_;
};

TEST_F(LoginAgent, WritesTheUnitLoadsItAndTakesItAway) {
  ASSERT_TRUE(ServiceInstallWith({"/usr/bin", "/x/claude-dir"}, options()));
  const std::string unit = home_ + "/.config/systemd/user/com.tolvo.pellora.daemon.service";
  auto text = base::ReadFile(unit);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("ExecStart=\"/opt/tools 100%%/pellora\" daemon\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("Environment=\"PATH=/usr/bin:/x/claude-dir:" + std::string("/tmp") ), std::string::npos) << *text;
  EXPECT_NE(text->find("Environment=\"HOME=" + root_ + "/home %%a $b\"\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("StandardOutput=append:" + root_ + "/home %%a $b/state/launchd.log\n"), std::string::npos);
  EXPECT_NE(text->find("Restart=always\nRestartSec=10\n"), std::string::npos);
  EXPECT_TRUE(text->ends_with("[Install]\nWantedBy=default.target\n"));
  struct stat st{};
  ASSERT_EQ(::stat(unit.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(calls_, (std::vector<std::string>{"--user daemon-reload",
                                              "--user enable --now com.tolvo.pellora.daemon.service"}));
  EXPECT_EQ(out_, "Installed " + unit + ", running /opt/tools 100%/pellora daemon at login.\nLog: " + home_ +
                      "/state/launchd.log\n");

  // systemd's own reading of a unit whose program exists, with "%" and "$"
  // in every value, where systemd-analyze is installed.
  if (base::LookPath("systemd-analyze")) {
    std::string program = home_ + "/bin 100%/pellora";
    ASSERT_TRUE(base::MkdirAll(base::Dir(program), 0755));
    ASSERT_TRUE(base::WriteFile(program, "#!/bin/sh\n", 0755));
    auto checked = serviceUnit(program, home_ + "/state/launchd.log", home_, {});
    ASSERT_TRUE(checked);
    std::string copy = root_ + "/pellora-check.service";
    ASSERT_TRUE(base::WriteFile(copy, *checked, 0644));
    base::RunOptions o;
    o.args = {"systemd-analyze", "verify", copy};
    auto r = base::Run(o);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit.code, 0) << r->stderr_text;
    EXPECT_EQ(r->stderr_text, "") << *checked;
  }

  out_.clear();
  calls_.clear();
  ASSERT_TRUE(ServiceUninstall(options()));
  EXPECT_FALSE(base::Exists(unit));
  EXPECT_EQ(calls_.front(), "--user disable --now com.tolvo.pellora.daemon.service");
  EXPECT_EQ(out_, "Removed " + unit + ".\n");
  ASSERT_TRUE(ServiceUninstall(options())) << "no unit is no failure";
}

TEST_F(LoginAgent, RefusesALineBreakAndHonoursTheLabel) {
  auto o = options();
  o.executable = "/opt/pellora\nExecStartPre=/bin/evil";
  auto st = ServiceInstall(o);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("line break"), std::string::npos);
  EXPECT_TRUE(calls_.empty());
  ::setenv("PELLORA_SERVICE_LABEL", "  my.label ", 1);
  EXPECT_EQ(serviceUnitPath("/h"), "/h/.config/systemd/user/my.label.service");
  ::unsetenv("PELLORA_SERVICE_LABEL");
  EXPECT_EQ(servicePath("/h", {"/bin", "", "/a"}), "/bin:/a:/h/.local/bin:/opt/homebrew/bin:/usr/local/bin:/usr/bin:/usr/sbin:/sbin");
}

}  // namespace
}  // namespace pellora::install
