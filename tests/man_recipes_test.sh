#!/usr/bin/env bash
# The manual page carries the README's batch recipes: each one, found by its
# name, must read the same in both, and neither may have one the other lacks.
set -euo pipefail
source=$1
# shellcheck source=tests/recipes.sh
source "$source/tests/recipes.sh"
readme=$source/README.md
page=$source/man/scenetrim.1
failed=0
mapfile -t names < <(recipe_names "$readme")
[ "${#names[@]}" -gt 0 ] || { echo "the README has no recipe"; exit 1; }
for name in "${names[@]}"; do
  in_readme=$(readme_recipe "$readme" "$name")
  in_page=$(man_recipe "$page" "$name")
  [ -n "$in_readme" ] || { echo "the README's marker '$name' is not right before an sh block"; failed=1; }
  if [ "$in_readme" != "$in_page" ]; then
    echo "recipe '$name' differs between the README and the manual page:"
    diff <(echo "$in_readme") <(echo "$in_page") || true
    failed=1
  fi
done
diff <(printf '%s\n' "${names[@]}") <(sed -n 's/^\.\\" recipe: //p' "$page") >/dev/null ||
  { echo "the manual page's recipes are not the README's: ${names[*]}"; failed=1; }
exit "$failed"
