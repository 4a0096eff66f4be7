# Bash completion for vynctl: commands, options, component paths, slot
# names, kits and types. Paths and slot names come from the running
# engine (through "vynctl __complete"), honouring --dev and VYN_DEV; type
# and slot names use the catalog vynctl keeps on disk. Works with or
# without the bash-completion package.

_vynctl() {
  local commands="read write invoke tree links types describe add rm rename link unlink watch pull push expr modules match discover apply export"
  local options="--dev --timeout --json --help --version"
  # The word being completed, whole: bash splits "kit::Type" at the colons.
  local line=${COMP_LINE:0:COMP_POINT}
  local cur=${line##*[[:space:]]}
  # The words before it, split at blanks only (not at colons, as
  # COMP_WORDS is).
  local before=${line%"$cur"} toks=()
  read -ra toks <<<"$before"
  local dashdash="" cmd="" args=() conn=() i w
  for ((i = 1; i < ${#toks[@]}; i++)); do
    w=${toks[i]}
    if [[ -z $dashdash ]]; then
      case $w in
        --dev | --timeout)
          conn+=("$w" "${toks[i + 1]}")
          ((i++))
          continue
          ;;
        --status | --count)
          ((i++))
          continue
          ;;
        --) dashdash=1; continue ;;
        --*) continue ;;
      esac
    fi
    if [[ -z $cmd ]]; then cmd=$w; else args+=("$w"); fi
  done
  local n=${#args[@]}
  local last=${toks[${#toks[@]} - 1]}

  local ask=()
  if [[ $cur == -* && -z $dashdash ]]; then
    local extra=""
    case $cmd in
      read) extra="--raw" ;;
      write) extra="--status --force --raw" ;;
      tree) extra="--values --links --raw" ;;
      watch) extra="--count --raw" ;;
      push) extra="--force" ;;
      match) extra="--wink" ;;
    esac
    COMPREPLY=($(compgen -W "$options $extra" -- "$cur"))
    return
  fi
  case $last in
    --dev) COMPREPLY=($(compgen -f -- "$cur")); return ;;
    --status)
      # Names joined by ',': complete the last one, keeping those before it.
      local word=${cur##*,}
      COMPREPLY=($(compgen -P "${cur%"$word"}" -W "ok disabled fault down stale overridden null" -- "$word"))
      return
      ;;
    --timeout | --count) return ;;
  esac
  if [[ -z $cmd ]]; then
    COMPREPLY=($(compgen -W "$commands" -- "$cur"))
    return
  fi
  case $cmd:$n in
    read:0 | watch:0 | write:0 | invoke:0 | tree:0 | links:0 | rm:0 | rename:0 | add:0 | link:0 | unlink:0 | link:2 | unlink:2 | modules:0 | match:0 | discover:0 | export:0)
      ask=(comp "$cur") ;;
    read:* | watch:* | write:1 | invoke:1 | link:1 | unlink:1) ask=(slot "${args[0]}" "$cur") ;;
    link:3 | unlink:3) ask=(slot "${args[2]}" "$cur") ;;
    add:2 | describe:0) ask=(type "$cur") ;;
    types:0) ask=(kit "$cur") ;;
    pull:0 | push:0 | apply:0) COMPREPLY=($(compgen -f -- "$cur")); return ;;
    *) return ;;
  esac
  local IFS=$'\n'
  COMPREPLY=($(vynctl "${conn[@]}" --timeout 1 __complete "${ask[@]}" 2>/dev/null))
  # bash replaces only the part of the word after its last colon.
  if [[ $cur == *:* && $COMP_WORDBREAKS == *:* ]]; then
    local colon=${cur%"${cur##*:}"}
    local k
    for k in "${!COMPREPLY[@]}"; do COMPREPLY[k]=${COMPREPLY[k]#"$colon"}; done
  fi
}
complete -F _vynctl vynctl
