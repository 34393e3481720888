// `pellora voice`.
#include "cmd/commands.h"

namespace pellora::cmd {

base::Status runVoice(const Args&) { return base::Fail("pellora voice is not available in this version of pellora"); }

}  // namespace pellora::cmd
