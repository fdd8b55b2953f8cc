# written by vexmoor on every launch; edits here are overwritten
# The start-up file of vexmoor's shell tabs: it loads your usual profile, then tells the
# terminal through private escapes what it cannot see from outside (the folder, the prompts,
# the command being run).

# 1. The tab's shell key: fresh for each shell, kept to itself, reported before anything else.
__vexmoor_key=
if [ -r /proc/sys/kernel/random/uuid ]; then
  read -r __vexmoor_key </proc/sys/kernel/random/uuid
fi
printf '\033]7700;key=%s\033\\' "$__vexmoor_key"

# 2. The usual profile.
if [ -r /etc/profile ]; then . /etc/profile; fi
for __vexmoor_f in ~/.bash_profile ~/.bash_login ~/.profile ~/.bashrc; do
  if [ -r "$__vexmoor_f" ]; then
    . "$__vexmoor_f"
    break
  fi
done
unset __vexmoor_f

# 3. Tests only: their folder first on PATH.
if [ -n "$VEXMOOR_TERM_TEST_PATH" ]; then PATH="$VEXMOOR_TERM_TEST_PATH:$PATH"; fi

# 5. Colours and links for the programs run here.
export COLORTERM=truecolor TERM_PROGRAM=Vexmoor FORCE_HYPERLINK=1

# 6. A spare tab waits, silently, for the folder it is opened in.
if [ -n "$VEXMOOR_TERM_SPARE" ]; then
  unset VEXMOOR_TERM_SPARE
  if IFS= read -r -s __vexmoor_dir; then
    builtin cd -- "$__vexmoor_dir" 2>/dev/null
  fi
  unset __vexmoor_dir
fi

# 7. The folder report, after every prompt and every change of folder.
__vexmoor_folder() { printf '\033]9;9;%s\033\\\033]133;A\033\\' "$PWD"; }
if ! declare -F cd >/dev/null; then
  cd() { builtin cd "$@" && __vexmoor_folder; }
  pushd() { builtin pushd "$@" && __vexmoor_folder; }
  popd() { builtin popd "$@" && __vexmoor_folder; }
fi

# 8. The prompt hook: folder, prompt mark, nothing running; a restored tab's history hint once.
__vexmoor_prompt() {
  __vexmoor_folder
  printf '\033]7700;cmd=\033\\'
  if [ -n "$__vexmoor_hint" ]; then
    history -s -- "$__vexmoor_hint"
    __vexmoor_hint=
  fi
}
case ";${PROMPT_COMMAND:-};" in
  *";__vexmoor_prompt;"*) ;;
  *) PROMPT_COMMAND="__vexmoor_prompt${PROMPT_COMMAND:+;$PROMPT_COMMAND}" ;;
esac

# 9. The command line as typed, as each command starts.
__vexmoor_preexec() {
  local line
  line=$(HISTTIMEFORMAT= builtin history 1 2>/dev/null)
  line=${line#*[0-9]  }
  line=${line//$'\n'/ }
  line=${line#"${line%%[![:space:]]*}"}
  printf '\033]7700;cmd=%s\033\\' "${line:0:400}"
}
case "${PS0:-}" in
  *'$(__vexmoor_preexec)'*) ;;
  *) PS0="${PS0:-}"'$(__vexmoor_preexec)' ;;
esac

# 10. A restored tab offers its last command on arrow-up.
__vexmoor_hint=
if [ -n "$VEXMOOR_TERM_HIST" ]; then
  __vexmoor_hint=$VEXMOOR_TERM_HIST
  unset VEXMOOR_TERM_HIST
fi

# 12. The terminal as a shell command.
if [ -n "$VEXMOOR_TERM_EXE" ] && ! declare -F vexmoor >/dev/null; then
  vexmoor() {
    case "${1:-}" in
      here)
        echo "Native terminal mode: run a Linux build of vexmoor here in WSL." >&2
        return 2
        ;;
      upgrade | version | --version | -v | help | --help | -h | tab)
        "$VEXMOOR_TERM_EXE" "$@" | cat
        return "${PIPESTATUS[0]}"
        ;;
    esac
    if [ $# -le 1 ] && [ -d "${1:-.}" ]; then
      local dir
      dir=$(builtin cd -- "${1:-.}" && pwd -P) || return 1
      ("$VEXMOOR_TERM_EXE" --cd "$dir" </dev/null >/dev/null 2>&1 &)
      return 0
    fi
    "$VEXMOOR_TERM_EXE" "$@" | cat
    return "${PIPESTATUS[0]}"
  }
fi

# 13. A restored tab runs the command it was handed, and offers it again on arrow-up.
if [ -n "$VEXMOOR_TERM_RUN" ]; then
  __vexmoor_hint=$VEXMOOR_TERM_RUN
  unset VEXMOOR_TERM_RUN
  history -s -- "$__vexmoor_hint"
  eval "$__vexmoor_hint"
fi
