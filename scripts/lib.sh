# Shared by the scripts: the project root, ccache settings that let fresh clones in
# other folders reuse the cache, and a timer for stages.
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=true
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-time_macros}"
jobs="$(nproc)"

stage_start() {
  stage_name="$1"
  stage_t0=$(date +%s)
  echo "==> $stage_name"
}

stage_end() {
  echo "==> $stage_name: $(($(date +%s) - stage_t0))s"
}

# configure PRESET: configures once, or again when the build folder is missing.
configure() {
  local preset="$1" dir="$2"
  if [[ ! -f "$dir/build.ninja" ]]; then
    cmake --preset "$preset" -S "$root" >/dev/null
  fi
}
