#!/bin/sh
# Records the fixtures of this folder: real programs run under a pseudo terminal of 80 x 24
# with TERM=xterm-256color; each .vt file is the raw output the terminal received.
# Run from this folder: sh record.sh
set -e
run() { # name, command, [keys fed to the program]
  out="$1.vt"
  ( [ -n "$3" ] && { sleep 0.5; printf "$3"; sleep 0.5; } ; sleep 0.3 ) |
    TERM=xterm-256color script -q -c "stty cols 80 rows 24; $2" /dev/null > "$out"
}
run ls_color 'ls --color=always -l /usr/bin | head -80'
run bash_edit 'env -i TERM=xterm-256color PS1="vt> " HOME=/tmp bash --norc --noprofile -i' \
  'ls --color=always /usr/share | head -30\rprintf hello world\033[D\033[D\033[D\033[D\033[Dbig \r\rexit\r'
run curses_alt 'python3 curses_demo.py'
run curses_rep 'LC_ALL=C PYTHONCOERCECLOCALE=0 python3 -X utf8=0 curses_demo.py'
seq 1 200 | sed 's/$/ the quick brown fox jumps over the lazy dog/' > /tmp/less_input.txt
run less_scroll 'less /tmp/less_input.txt' '  b\033[Bq'
run printf_stress 'sh stress.sh'
