# shellcheck shell=bash
# Sourced by the lint tests (shellcheck-all, flake8-all), from the checkout:
# which files passed the linter before, byte for byte, under the same linter
# and settings, so that only what changed is checked again. A file passed
# under a key, the digest of SETTINGS (the caller's digest of the linter's
# version, its settings and whatever else a verdict depends on), the file's
# name and its contents. The keys are empty files under
# build/lint-passed/LINTER/, written only for a run that passed.

# lint_unpassed LINTER SETTINGS FILE...: sets `unpassed` to the FILEs that
# have not passed under their key, and `keys` to their keys.
lint_unpassed() {
  local linter=$1 settings=$2 file key
  shift 2
  unpassed=() keys=()
  for file in "$@"; do
    key=$({ printf '%s\n' "$settings" "$file"; cat -- "$file"; } | sha256sum)
    key=${key%% *}
    [ -e "build/lint-passed/$linter/$key" ] && continue
    unpassed+=("$file")
    keys+=("$key")
  done
}

# lint_passed LINTER: records that the files lint_unpassed found passed.
lint_passed() {
  mkdir -p "build/lint-passed/$1"
  local key
  for key in ${keys[@]+"${keys[@]}"}; do : >"build/lint-passed/$1/$key"; done
}
