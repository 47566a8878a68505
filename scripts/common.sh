# Shared by scripts/run and scripts/test.
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
preset="${QUARN_PRESET:-default}"
if [ "${CI:-}" = "true" ] && [ -z "${QUARN_PRESET:-}" ]; then preset="ci"; fi
build_dir="$root/build/$preset"

# WebKitGTK's own sandbox cannot start as root (CI runs as root).
if [ "$(id -u)" -eq 0 ]; then export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1; fi

if [ "$preset" = "asan" ] || [ "$preset" = "ci" ]; then
  export LSAN_OPTIONS="suppressions=$root/cmake/lsan.supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
  # What cmake/lsan.supp needs to see GLib objects we forget: GLib's plain allocator and full stacks.
  export G_SLICE=always-malloc
  export ASAN_OPTIONS="fast_unwind_on_malloc=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
fi

configure_and_build() {
  "$root/scripts/install-deps"
  cmake --preset "$preset" -S "$root" >/dev/null
  cmake --build "$build_dir" -j "$(nproc)" "$@"
}
