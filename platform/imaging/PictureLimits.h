/* Limits shared by the program and the JPEG XR helper process, which is plain C. */
#ifndef VIMORELLA_PICTURE_LIMITS_H
#define VIMORELLA_PICTURE_LIMITS_H

/* The memory bound for one decoded picture, in MiB: enough for a 16384 x 8192
 * RGBA picture, the largest texture we take, and far below what a desktop can
 * spare. */
#define PICTURE_ALLOCATION_LIMIT_MIB 512

/* The JPEG XR helper's address space: the picture bound twice (decode buffer
 * and RGBA copy) plus libjxr's strip buffers and the mapped libraries; and its
 * processor time. */
#define JXR_HELPER_ADDRESS_LIMIT_BYTES \
    (PICTURE_ALLOCATION_LIMIT_MIB * 2ull * 1024 * 1024 + 256ull * 1024 * 1024)
#define JXR_HELPER_CPU_LIMIT_SECONDS 20

/* The phone and web formats' helper: the picture bound twice (decoded and halved),
 * the encoded input, the decoders' threads and their stacks, and the mapped libraries
 * (the HEVC and AV1 decoders are large). CPU time covers a 48-megapixel HEIF on
 * every core this machine is likely to have. */
#define PICTURE_HELPER_ADDRESS_LIMIT_BYTES \
    (PICTURE_ALLOCATION_LIMIT_MIB * 3ull * 1024 * 1024 + 1024ull * 1024 * 1024)
#define PICTURE_HELPER_CPU_LIMIT_SECONDS 60

#endif
