# Sourced by the build scripts: compile through ccache when it is there.
# Paths are hashed relative to the checkout, so clones share the cache.
ZX_LAUNCHER=""
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
  export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-8G}"
  export CCACHE_NOHASHDIR=1
  # Precompiled headers: ccache cannot see their macros or their
  # timestamps, and they are newer than the sources they are built for.
  export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
  # Every hit hashes its precompiled header (up to a few hundred MB) again
  # unless the hash is kept by inode: a warm build's hits then take
  # some 40 ms instead of half a second or more each.
  export CCACHE_INODECACHE=true
  # A miss compiles at once and takes the headers from the compiler's own
  # dependency file, instead of running the preprocessor first to hash its
  # output (a clang source with its precompiled header: some 8 % of a
  # cold compile).
  export CCACHE_DEPEND=true
  ZX_LAUNCHER="-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache"
fi
