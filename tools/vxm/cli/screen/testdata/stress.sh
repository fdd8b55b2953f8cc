# Output that exercises renditions, wide characters, wrapping and scrolling.
i=0
while [ $i -lt 16 ]; do printf '\033[38;5;%dm%3d\033[48;5;%dm  \033[0m' $((i*16)) $i $((255-i)); i=$((i+1)); done
printf '\n\033[1;3;4;7mall\033[22;23;24;27m none \033[38;2;10;200;30mtrue\033[48;2;1;2;3mcolour\033[m\n'
printf '\033[91mbright\033[39;102mbg\033[49m\n'
printf 'CJK at the edge: %s中文中文中文\n' "$(printf '%076d' 0)"
printf '%s\n' "wrapping: $(printf 'x%.0s' $(seq 1 170))"
printf 'emoji 😀🚀✅ and combining e\314\201 done\n'
printf '\033[5;10r\033[5;1Hregion top\033[10;1H'
j=0; while [ $j -lt 8 ]; do printf 'scroll %d\n' $j; j=$((j+1)); done
printf '\033[r\033[12;1H\033[2Kerased\033[K \033[44m\033[Kcoloured erase\033[0m\n'
printf 'tabs:\tone\ttwo\tthree\n'
printf '\033]2;stress title\007'
printf 'abc\033[2D\033[@X\033[P\033[3Xend\n'
printf 'back\ttab%sX\n' "$(tput cbt)"
printf 'repeat -%s|\n' "$(tput rep 45 20)"
printf 'insert: world%s%shello %s!\n' "$(tput cub 5)" "$(tput smir)" "$(tput rmir)"
k=0; while [ $k -lt 30 ]; do printf 'tail line %d\n' $k; k=$((k+1)); done
