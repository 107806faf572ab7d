#!/bin/sh
# Builds the benchmark payload: 46 MB of x86-64 machine code (the .text of the
# largest LLVM library on the machine), compressed the way the boot image
# compresses its kernel. Writes DIR/code.bin and DIR/code.bin.xz.
set -eu
dir=${1:-/tmp/xz-bench}
mkdir -p "$dir"
lib=$(ls -S /usr/lib/*/libLLVM-*.so.1 /usr/lib/*/libclang-cpp.so.* 2>/dev/null | head -n 1)
[ -n "$lib" ] || { echo "no large shared library found" >&2; exit 1; }
objcopy -O binary --only-section=.text "$lib" "$dir/text.full"
head -c 46000000 "$dir/text.full" > "$dir/code.bin"
rm -f "$dir/text.full"
xz -T1 -k -f --check=crc32 --x86 --lzma2=preset=9e,dict=32MiB "$dir/code.bin"
ls -l "$dir/code.bin" "$dir/code.bin.xz"
