// The usage texts of the git commands.
#include "gitcmd.h"

namespace vxm {

extern constexpr std::string_view kGitCredentialHelp =
    R"txt(vxm git-credential get|store|erase   git's credential helper for your Vexmoor git host
  git runs it after vxm git-setup; it reads git's request on stdin.
)txt";

extern constexpr std::string_view kGitSetupHelp =
    R"txt(vxm git-setup   set git up for your Vexmoor git: the credential helper, the vxm:NAME remotes,
  your user name and e-mail (vxm login runs it)
)txt";

extern constexpr std::string_view kGitHelp =
    R"txt(vxm git save [DIR] [-m MESSAGE] [--repo NAME] [--project OWNER/PROJECT]   (also: vxm git push, vxm project save)
  Save the folder (default: this one) to your own git on Vexmoor: it becomes a repository if it
  is not one, what changed is committed, an origin on your git under your user, named after the
  folder, is added when there is none, and it is pushed. No remote or token steps: your git
  token is fetched for git and never printed.
  --project: then attach it to that shared project, so everyone on it can read and clone it (vxm project repos).
  --into OWNER/PROJECT[/FOLDER]: instead, put the folder into that shared project's own repo, in FOLDER (default: your
    git user), as one commit (Desktop's Bring my code). Needs write on the project.
  Each file is judged before it is sent; one that stays on this computer is named with why, one a
  line ("Left out, not sent: PATH (WHY)"). A file stays when it is a place where a tool keeps a
  sign-in, a key or a history (~/.aws, gh's folder, .env, id_rsa, *.p12 ...; a link or a hard link
  as the file it leads to), or when its first 64 KiB hold a private key, a token in a format the
  secret scanners know, a URL with a password, or a setting that names a password, secret or token
  (ini, YAML, TOML, properties, XML, a kubeconfig's key, a docker config's auth, a Kubernetes
  Secret). Text in UTF-16 and text between NUL bytes is read too, and a tar's or a zip's files are
  judged each as a file. Placeholders and documented examples travel: ghp_xxxx..., your-token-here,
  ${TOKEN}, <password>, USER:TOKEN, AWS's ...EXAMPLE keys, postgres://postgres:postgres@db.
  What the push sends is judged whole: a file that stays is left out of the new commit and named,
  and a commit not yet on the service that carries one stops the push, which names it and says
  how to take it out.
vxm git sync [DIR] OWNER/NAME
  Make the folder a checkout of that project and pull; a folder that is not a repository is
  adopted with no file in it changed. The desktop does this before commands in a shared
  project's folder.
vxm git ARGS...
  git with those arguments, with vxm:NAME and your Vexmoor git sign-in: vxm git clone vxm:NAME
vxm git env
  The same settings as export lines: eval "$(vxm git env)" in any shell.
)txt";

}  // namespace vxm
