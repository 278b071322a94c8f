#!/usr/bin/env zsh
# Drives zsh's completion system as a user at a terminal would: an
# interactive zsh on a pseudo-terminal (zpty) with the completion function
# directory in its fpath, one partial line after another followed by TAB.
# Prints, for each line, "LINE|CANDIDATES" (the candidates sorted, space-separated).
#   zsh_capture.zsh FUNCTION_DIR LINE...
dir=$1
shift
zmodload zsh/zpty || exit 77
zpty z zsh -f -i
zpty -w z "PROMPT= ; RPROMPT= ; unsetopt zle_bracketed_paste 2>/dev/null"
zpty -w z "fpath=(${(q)dir} \$fpath); autoload -U compinit; compinit -u -D"
# every candidate offered is also printed between << and >>
zpty -w z 'compadd () {
  if [[ ${@[1,(i)(-|--)]} == *-(O|A|D)\ * ]]; then builtin compadd "$@"; return $?; fi
  typeset -a __hits
  builtin compadd -A __hits "$@"
  local h; for h in $__hits; do print -r -- "<<$h>>"; done
  builtin compadd "$@"
}'
zpty -w z "zstyle ':completion:*' list-grouped false"
zpty -w z "zstyle ':completion:*' insert-tab false"
zpty -w z 'finish () { print -r -- "<<E""ND>>"; }'
zpty -w z 'zle -N finish'
zpty -w z "bindkey '^X' finish"
zpty -w z "bindkey '^I' complete-word"
zpty -w z 'print -r -- "<<RE""ADY>>"'
ready=""
while zpty -r z chunk; do
  ready+=$chunk
  [[ $ready == *'<<READY>>'* ]] && break
done
for line in "$@"; do
  zpty -w -n z "$line"$'\t'$'\x18'
  got=""
  while zpty -r z chunk; do
    got+=$chunk
    [[ $got == *'<<END>>'* ]] && break
  done
  print -rn -- "$line|"
  print -r -- "$got" | grep -o '<<[^<>]*>>' | sed 's/^<<//; s/>>$//' | grep -vx END | LC_ALL=C sort -u | tr '\n' ' ' | sed 's/ $//'
  print
  zpty -w -n z $'\x15'  # ^U: the next line starts empty
done
zpty -d z
