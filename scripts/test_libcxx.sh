#!/usr/bin/env bash
# The core, its C++ tests and the extension built with clang against libc++ (-stdlib=libc++,
# Debian's clang-19 with libc++-19-dev and libc++abi-19-dev), warnings as errors: the standard
# library that macOS ships, so code that compiles only with libstdc++ (a missing include that
# libstdc++ brings in by the way, an extension of its own) fails here. LLVM 19 rather than
# Debian 12's default 14: libc++ has std::jthread, which the parallel walks use, only from 18 on
# (as the libc++ of current Xcode has); with 14 the stage would only report that. The C++ tests run, and the extension is
# loaded by the project's Python for
# the whole Python suite. GoogleTest is built
# with libc++ from Debian's sources (googletest): the system's libgtest is built against libstdc++,
# whose std::string a libc++ program cannot share.
# Bounded by TAMARACK_LIBCXX_TIMEOUT seconds per step.
source "$(dirname "${BASH_SOURCE[0]}")/stage_preamble.sh" "C++ libc++" TAMARACK_LIBCXX_TIMEOUT 1800
llvm_version=19
ensure_debian_packages "clang-$llvm_version" "libc++-$llvm_version-dev" "libc++abi-$llvm_version-dev" googletest

dir="$root/build/libcxx"
libcxx_flags=(-DCMAKE_C_COMPILER="clang-$llvm_version" -DCMAKE_CXX_COMPILER="clang++-$llvm_version"
    -DCMAKE_CXX_FLAGS=-stdlib=libc++ -DCMAKE_EXE_LINKER_FLAGS=-stdlib=libc++
    -DCMAKE_SHARED_LINKER_FLAGS=-stdlib=libc++ -DCMAKE_MODULE_LINKER_FLAGS=-stdlib=libc++)

echo "== C++ libc++: GoogleTest from Debian's sources"
gtest_dir="$(build_googletest "$dir/googletest" "${libcxx_flags[@]}")"

echo "== C++ libc++: the core, its tests and the extension"
cmake -S "$root" -B "$dir/tamarack" -G Ninja -DCMAKE_BUILD_TYPE=Release "${libcxx_flags[@]}" \
    -DGTest_DIR="$gtest_dir" -DPython_EXECUTABLE="$python" \
    -Dpybind11_DIR="$("$python" -m pybind11 --cmakedir)" -DTAMARACK_BUILD_TESTS=ON \
    -DTAMARACK_BUILD_MODULE=ON -DTAMARACK_WERROR=ON >/dev/null
if ! timeout "$run_timeout" cmake --build "$dir/tamarack" -j "$jobs"; then
    stage_failed "FAILED to build (see the compiler errors above, or it ran over ${run_timeout}s)"
fi
# The binaries must really use libc++, not libstdc++ taken in by some default.
for binary in "$dir/tamarack/sdf_tests" "$dir"/tamarack/_tamarack*.so; do
    if ! readelf -d "$binary" | grep -q 'libc++.so'; then
        stage_failed "FAILED, $(basename "$binary") is not linked against libc++"
    fi
    if readelf -d "$binary" | grep -q 'libstdc++'; then
        stage_failed "FAILED, $(basename "$binary") links libstdc++"
    fi
done

echo "== C++ libc++: C++ tests"
if ! timeout "$run_timeout" ctest --test-dir "$dir/tamarack" --output-on-failure -j "$jobs"; then
    stage_failed "C++ tests FAILED (or ran over ${run_timeout}s)"
fi

echo "== C++ libc++: the Python tests against this build's extension"
# As the sanitized stage of scripts/test.sh does: this build's extension first on the path, with
# the package of the clone; pytest exits 5 when it collected nothing, a failure here too.
# Debian's libc++abi unwinds with LLVM's libunwind, while pyarrow and DuckDB in the same process
# throw through libstdc++ and libgcc_s: two unwinders in one process crash on the first exception
# that DuckDB throws. LLVM's libunwind (which implements the whole _Unwind ABI) is preloaded so
# that the process has one, as a macOS process has. No user meets the mix: the Linux wheels are
# built against libstdc++, and on macOS every library uses the system's libc++.
unwinder="$(ldd "$dir"/tamarack/_tamarack*.so | awk '/libunwind/ { print $3; exit }')"
if ! LD_PRELOAD="$unwinder" PYTHONPATH="$dir/tamarack:$root/python" timeout "$run_timeout" "$python" -m pytest -q \
    -p no:cacheprovider ${TAMARACK_PYTEST_WORKERS:+-n "$TAMARACK_PYTEST_WORKERS"} tests/python; then
    stage_failed "Python tests FAILED (or ran over ${run_timeout}s)"
fi
stage_passed
