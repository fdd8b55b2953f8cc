// The usage texts of this folder's commands; `vxm help WORD` and `vxm WORD --help` print them.
#include "helptext.h"

namespace vxm::helptext {

extern constexpr std::string_view whoami = R"txt(vxm whoami [--json]   who this terminal is signed in as
  Shows the account, its plan, your box and your git user name.
  --json   one object with "signed_in" true, "server" and the account's fields
  Signed out it exits 3; with --json it then prints an object with "signed_in" false and
  an error object.
)txt";

extern constexpr std::string_view status = R"txt(vxm status [--json]   the same as vxm whoami (vxm whoami --help)
)txt";

extern constexpr std::string_view token =
    R"txt(vxm token   print a fresh access token on stdout, for other tools that call Vexmoor
)txt";

extern constexpr std::string_view logout =
    R"txt(vxm logout   sign this terminal out: its login is revoked on the service and removed here
)txt";

extern constexpr std::string_view version = R"txt(vxm version [--json]   this client's version (also --version and -v)
)txt";

}  // namespace vxm::helptext
