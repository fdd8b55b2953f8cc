# written by vexmoor on every launch; edits here are overwritten
# The start-up file of vexmoor's shell tabs: it loads your usual profile, then tells the
# terminal through private escapes what it cannot see from outside (the folder, the prompts,
# the command being run).

# Claude Code keeps one file per running process in its sessions folder, named by the pid and
# holding the conversation it shows ("sessionId") and the process's start ("procStart", the
# start time of /proc/PID/stat, so a reused pid is not taken for it).
__vexmoor_claude_dir() { printf '%s' "${CLAUDE_CONFIG_DIR:-$HOME/.claude}"; }
__vexmoor_proc_start() {
  local stat rest
  read -r stat 2>/dev/null </proc/"$1"/stat || return 1
  rest=${stat##*) }
  set -- $rest
  printf '%s' "${20}"
}
# The sessionId of a sessions file, when it is made of letters, digits and "-" only.
__vexmoor_session_of() {
  local json re='"sessionId"[[:space:]]*:[[:space:]]*"([A-Za-z0-9-]+)"'
  json=$(head -c 65536 -- "$1" 2>/dev/null) || return 1
  [[ $json =~ $re ]] || return 1
  printf '%s' "${BASH_REMATCH[1]}"
}
# Whether the sessions file of pid $1 belongs to the process that runs under that pid now.
__vexmoor_file_live() {
  local re='"procStart"[[:space:]]*:[[:space:]]*"?([0-9]+)' json now
  [ -d /proc/"$1" ] || return 1
  json=$(head -c 65536 -- "$2" 2>/dev/null) || return 1
  [[ $json =~ $re ]] || return 0
  now=$(__vexmoor_proc_start "$1") || return 1
  [ "$now" = "${BASH_REMATCH[1]}" ]
}

# As a program with --claude-ids: one line "STARTED-WITH ON-SCREEN" per running Claude.
if [ "${1:-}" = "--claude-ids" ]; then
  for __f in "$(__vexmoor_claude_dir)"/sessions/*.json; do
    __p=${__f##*/}
    __p=${__p%.json}
    [[ $__p =~ ^[0-9]+$ ]] || continue
    __vexmoor_file_live "$__p" "$__f" || continue
    __on=$(__vexmoor_session_of "$__f") || continue
    __with=-
    __prev=
    while IFS= read -r -d '' __a; do
      case $__prev in -r | --resume | --session-id) __with=$__a ;; esac
      case $__a in --resume=* | --session-id=*) __with=${__a#*=} ;; esac
      __prev=$__a
    done </proc/"$__p"/cmdline
    [[ $__with =~ ^[A-Za-z0-9-]+$ ]] || __with=-
    printf '%s %s\n' "$__with" "$__on"
  done
  exit 0
fi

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

# 11. Claude Code in a tab: which conversation runs here and with which flags, so that a
# restored tab comes back on it.
__vexmoor_claude_watch() {
  local shell=$1 last=$2 dir pid= f p sid
  dir=$(__vexmoor_claude_dir)/sessions
  while [ -d /proc/"$shell" ]; do
    if [ -z "$pid" ]; then
      for f in "$dir"/*.json; do
        p=${f##*/}
        p=${p%.json}
        [[ $p =~ ^[0-9]+$ ]] || continue
        local stat
        read -r stat 2>/dev/null </proc/"$p"/stat || continue
        stat=${stat##*) }
        set -- $stat
        [ "$2" = "$shell" ] || continue
        __vexmoor_file_live "$p" "$f" || continue
        pid=$p
        break
      done
    elif [ ! -d /proc/"$pid" ]; then
      return 0
    fi
    if [ -n "$pid" ] && sid=$(__vexmoor_session_of "$dir/$pid.json") && [ "$sid" != "$last" ]; then
      printf '\033]7700;claude=%s\033\\' "$sid"
      last=$sid
    fi
    sleep 2
  done
}
if ! declare -F claude >/dev/null && ! alias claude >/dev/null 2>&1; then
  claude() {
    local a i n=$# id= mode=new kept=() pre=() w rc
    local -a args=("$@")
    if [ $n -gt 0 ] && [[ ${args[0]} =~ ^[a-z][a-z-]*$ ]]; then
      command claude "$@"
      return
    fi
    for a in "$@"; do
      case $a in -p | --print | -h | --help | -v | --version)
        command claude "$@"
        return
        ;;
      esac
    done
    for ((i = 0; i < n; i++)); do
      a=${args[i]}
      case $a in
        --resume=?* | --session-id=?*) id=${a#*=} ;;
        --session-id) ((i + 1 < n)) && id=${args[i + 1]} ;;
        -r | --resume)
          if ((i + 1 < n)) && [[ ${args[i + 1]} != -* ]]; then id=${args[i + 1]}; else mode=pick; fi
          ;;
        --fork-session) mode=pick ;;
        -c | --continue) [ "$mode" = pick ] || mode=continue ;;
      esac
    done
    for ((i = 0; i < n; i++)); do
      a=${args[i]}
      case $a in
        --session-id | --resume | -r)
          ((i + 1 < n)) && [[ ${args[i + 1]} != -* ]] && ((i++))
          ;;
        --session-id=* | --resume=* | -c | --continue | --fork-session) ;;
        --add-dir | --betas | --file | --mcp-config | --tools | --allowedTools | --allowed-tools | \
          --disallowedTools | --disallowed-tools)
          kept+=("$a")
          while ((i + 1 < n)) && [[ ${args[i + 1]} != -* ]]; do
            ((i++))
            kept+=("${args[i]}")
          done
          ;;
        --agent | --agents | --append-system-prompt | --autocompact | --debug-file | --effort | --environment | \
          --fallback-model | --input-format | --json-schema | --max-budget-usd | --model | -n | --name | \
          --output-format | --permission-mode | --permission-prompts | --plugin-dir | --plugin-url | \
          --setting-sources | --settings | --system-prompt | --system-prompt-snapshot)
          kept+=("$a")
          if ((i + 1 < n)); then
            ((i++))
            kept+=("${args[i]}")
          fi
          ;;
        -d | --debug | --cloud | --from-pr | --prompt-suggestions | --remote-control | --teleport | -w | --worktree)
          kept+=("$a")
          if ((i + 1 < n)) && [[ ${args[i + 1]} != -* ]]; then
            ((i++))
            kept+=("${args[i]}")
          fi
          ;;
        -*) kept+=("$a") ;;
      esac
    done
    if [ -z "$id" ] && [ "$mode" = new ] && [ -r /proc/sys/kernel/random/uuid ]; then
      read -r id </proc/sys/kernel/random/uuid
      pre=(--session-id "$id")
    fi
    local quoted=
    for a in "${kept[@]}"; do quoted+="${quoted:+ }$(printf '%q' "$a")"; done
    printf '\033]7700;claude-args=%s %s\033\\' "$__vexmoor_key" "$quoted"
    printf '\033]7700;claude=%s\033\\' "${id:-?}"
    w=$( (__vexmoor_claude_watch "$$" "${id:-?}" </dev/null >/dev/tty 2>/dev/null &
      echo $!))
    command claude "${pre[@]}" "$@"
    rc=$?
    [ -n "$w" ] && kill "$w" 2>/dev/null
    printf '\033]7700;claude=\033\\'
    return $rc
  }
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

# 13. A restored tab runs the command it was handed, and offers it again on arrow-up. A Claude
# conversation closed before its first message has no transcript and cannot be resumed: it
# starts afresh.
if [ -n "$VEXMOOR_TERM_RUN" ]; then
  __vexmoor_hint=$VEXMOOR_TERM_RUN
  unset VEXMOOR_TERM_RUN
  if [[ $__vexmoor_hint =~ ^(claude( .*)?)\ --resume\ ([A-Za-z0-9-]+)$ ]]; then
    __vexmoor_fresh=${BASH_REMATCH[1]}
    __vexmoor_t=("$(__vexmoor_claude_dir)"/projects/*/"${BASH_REMATCH[3]}".jsonl)
    [ -e "${__vexmoor_t[0]}" ] || __vexmoor_hint=$__vexmoor_fresh
    unset __vexmoor_t __vexmoor_fresh
  fi
  history -s -- "$__vexmoor_hint"
  eval "$__vexmoor_hint"
fi
