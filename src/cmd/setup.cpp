// `pellora setup`.
#include "cmd/commands.h"

namespace pellora::cmd {

base::Status runSetupCommand(const Args&) { return base::Fail("pellora setup is not available in this version of pellora"); }

}  // namespace pellora::cmd
