"""gdb script: glibc malloc's thresholds and each arena's size and top chunk,
read from the allocator's own state (needs glibc's debug symbols, libc6-dbg).

  gdb -p PID -batch -nx -x bench/malloc_state.py

The mmap threshold shows whether glibc lifted it (it does, to the size of
each freed mapped block, while no one fixed it); the top chunk is what an
arena keeps free at its end."""

import gdb

mp = gdb.parse_and_eval("mp_")
print(f"thresholds: mmap {int(mp['mmap_threshold'])} trim {int(mp['trim_threshold'])}"
      f" fixed {int(mp['no_dyn_threshold'])}; mapped blocks {int(mp['n_mmaps'])} {int(mp['mmapped_mem'])} bytes")
arena = gdb.parse_and_eval("&main_arena")
first = int(arena)
while True:
    fields = arena.dereference()
    top = int(fields["top"].dereference()["mchunk_size"]) & ~7
    print(f"arena {int(arena):#x}: system {int(fields['system_mem'])} top {top} threads {int(fields['attached_threads'])}")
    arena = fields["next"]
    if int(arena) == first:
        break
