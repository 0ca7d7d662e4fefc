# shellcheck shell=bash
# Sourced by the recipe tests: finds a recipe by its name, in the README
# after the line <!-- recipe: NAME --> and in the manual page after the line
# .\" recipe: NAME, so that adding or moving a block changes nothing else.

# readme_recipe README NAME: the block right after the marker, as printed.
readme_recipe() {
  awk -v marker="<!-- recipe: $2 -->" '
    $0 == marker { at = 1; next }
    at == 1 { if ($0 != "```sh" && $0 != "```") exit; at = 2; next }
    at == 2 && $0 == "```" { exit }
    at == 2' "$1"
}

# man_recipe PAGE NAME: the .EX block right after the marker, with the
# page's escapes turned back into the characters they print.
man_recipe() {
  awk -v marker=".\\\\\" recipe: $2" '
    $0 == marker { at = 1; next }
    at == 1 { if ($0 != ".EX") exit; at = 2; next }
    at == 2 && $0 == ".EE" { exit }
    at == 2' "$1" | sed -e 's/\\-/-/g' -e "s/\\\\(aq/'/g" -e 's/\\&//g' -e 's/\\e/\\/g'
}

# recipe_names README: the names of the README's recipes, in order.
recipe_names() {
  sed -n 's/^<!-- recipe: \(.*\) -->$/\1/p' "$1"
}

# make_scenes SOURCE DIR: the inputs of the recipe tests in DIR: the example
# as small, and as large a scene of 1500 of its records (about 3 MB).
make_scenes() {
  cp "$1/examples/scene.txt" "$2/small"
  # Its records read once, and written out by the shell itself: no program
  # started for each.
  local records
  records=$(sed -n '4,$p' "$1/examples/scene.txt" && echo .)
  records=${records%.}
  {
    echo '0x00000000 20   # header'
    for ((record = 0; record < 1500; record++)); do
      printf '%s' "$records"
    done
  } >"$2/large"
}
