# The plain cascade it is measured against is built the way the kernel is: optimised, without
# fused multiply-adds.
target_compile_options(${name} PRIVATE -O3 -ffp-contract=off)
