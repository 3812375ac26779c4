/* Argon2's memory filling with 128-bit WebAssembly SIMD, in place of the
 * library's portable ref.c: the same fill_segment, the same bytes.
 *
 * A block is 64 vectors of two 64-bit words. The previous block is carried
 * from one call of fill_block to the next in `state` (it is the block just
 * written), so a new block costs one read of the reference block, one read of
 * the block being overwritten (later passes) and one write, with no copies
 * through temporary blocks.
 *
 * The 32x32->64 multiply is i64x2.extmul_low_i32x4_u on the low halves
 * gathered into lanes 0 and 1 (faster in both engines than i64x2.mul of the
 * masked words); the rotations by 32, 24 and 16 are byte shuffles, by 63 an
 * add and a shift. */
#include <stdint.h>
#include <string.h>
#include <wasm_simd128.h>

#include "argon2.h"
#include "core.h"

#define VECTORS_IN_BLOCK (ARGON2_BLOCK_SIZE / 16)

static inline v128_t blamka_multiply(v128_t x, v128_t y) {
  return wasm_u64x2_extmul_low_u32x4(wasm_i32x4_shuffle(x, x, 0, 2, 0, 2),
                                     wasm_i32x4_shuffle(y, y, 0, 2, 0, 2));
}

/* v + v as i64x2.add. Left to itself the compiler writes it as a shift left
 * by one, which one engine compiles to a shift by a count moved into a vector
 * register each time; the add is a single instruction everywhere. */
static inline v128_t twice(v128_t v) {
  v128_t sum;
  __asm__("local.get %1\n\tlocal.get %1\n\ti64x2.add\n\tlocal.set %0" : "=r"(sum) : "r"(v));
  return sum;
}

/* x + y + 2 * lo32(x) * lo32(y), per 64-bit lane. */
static inline v128_t fblamka(v128_t x, v128_t y) {
  return wasm_i64x2_add(wasm_i64x2_add(x, y), twice(blamka_multiply(x, y)));
}

static inline v128_t rotr32(v128_t x) { return wasm_i32x4_shuffle(x, x, 1, 0, 3, 2); }

static inline v128_t rotr24(v128_t x) {
  return wasm_i8x16_shuffle(x, x, 3, 4, 5, 6, 7, 0, 1, 2, 11, 12, 13, 14, 15, 8, 9, 10);
}

static inline v128_t rotr16(v128_t x) {
  return wasm_i8x16_shuffle(x, x, 2, 3, 4, 5, 6, 7, 0, 1, 10, 11, 12, 13, 14, 15, 8, 9);
}

static inline v128_t rotr63(v128_t x) { return wasm_v128_or(twice(x), wasm_u64x2_shr(x, 63)); }

/* Two BlaMka rounds side by side: each over sixteen words held as eight
 * vectors (v0,v1) (v2,v3) ... (v14,v15), vector j of round u at
 * s[u * unit + j * step]. A round does G on the columns (v0,v4,v8,v12) ...
 * (v3,v7,v11,v15), then on the diagonals (v0,v5,v10,v15) (v1,v6,v11,v12)
 * (v2,v7,v8,v13) (v3,v4,v9,v14); a vector holds two of them, so two rounds
 * give four independent chains of work to keep the processor busy while
 * each waits on its multiplies. */
static inline __attribute__((always_inline)) void g4(v128_t* a, v128_t* b, v128_t* c, v128_t* d) {
  int k;
  for (k = 0; k < 4; k++) a[k] = fblamka(a[k], b[k]);
  for (k = 0; k < 4; k++) d[k] = rotr32(wasm_v128_xor(d[k], a[k]));
  for (k = 0; k < 4; k++) c[k] = fblamka(c[k], d[k]);
  for (k = 0; k < 4; k++) b[k] = rotr24(wasm_v128_xor(b[k], c[k]));
  for (k = 0; k < 4; k++) a[k] = fblamka(a[k], b[k]);
  for (k = 0; k < 4; k++) d[k] = rotr16(wasm_v128_xor(d[k], a[k]));
  for (k = 0; k < 4; k++) c[k] = fblamka(c[k], d[k]);
  for (k = 0; k < 4; k++) b[k] = rotr63(wasm_v128_xor(b[k], c[k]));
}

static inline __attribute__((always_inline)) void blamka_round_pair(v128_t* s, unsigned unit,
                                                                    unsigned step) {
  v128_t a[4], b[4], c[4], d[4], t;
  int u, k;
  for (u = 0; u < 2; u++) {
    for (k = 0; k < 2; k++) {
      a[2 * u + k] = s[u * unit + (0 + k) * step];
      b[2 * u + k] = s[u * unit + (2 + k) * step];
      c[2 * u + k] = s[u * unit + (4 + k) * step];
      d[2 * u + k] = s[u * unit + (6 + k) * step];
    }
  }
  g4(a, b, c, d);
  /* Diagonalise: b = (v5,v6) (v7,v4), c = (v10,v11) (v8,v9), d = (v15,v12) (v13,v14). */
  for (u = 0; u < 4; u += 2) {
    t = wasm_i64x2_shuffle(b[u], b[u + 1], 1, 2);
    b[u + 1] = wasm_i64x2_shuffle(b[u + 1], b[u], 1, 2);
    b[u] = t;
    t = c[u], c[u] = c[u + 1], c[u + 1] = t;
    t = wasm_i64x2_shuffle(d[u + 1], d[u], 1, 2);
    d[u + 1] = wasm_i64x2_shuffle(d[u], d[u + 1], 1, 2);
    d[u] = t;
  }
  g4(a, b, c, d);
  /* And back. */
  for (u = 0; u < 4; u += 2) {
    t = wasm_i64x2_shuffle(b[u + 1], b[u], 1, 2);
    b[u + 1] = wasm_i64x2_shuffle(b[u], b[u + 1], 1, 2);
    b[u] = t;
    t = c[u], c[u] = c[u + 1], c[u + 1] = t;
    t = wasm_i64x2_shuffle(d[u], d[u + 1], 1, 2);
    d[u + 1] = wasm_i64x2_shuffle(d[u + 1], d[u], 1, 2);
    d[u] = t;
  }
  for (u = 0; u < 2; u++) {
    for (k = 0; k < 2; k++) {
      s[u * unit + (0 + k) * step] = a[2 * u + k];
      s[u * unit + (2 + k) * step] = b[2 * u + k];
      s[u * unit + (4 + k) * step] = c[2 * u + k];
      s[u * unit + (6 + k) * step] = d[2 * u + k];
    }
  }
}

/* next = P(state ^ ref) ^ state ^ ref (^ next when with_xor); state becomes
 * the new block. */
static void fill_block(v128_t* state, const block* ref_block, block* next_block, int with_xor) {
  v128_t saved[VECTORS_IN_BLOCK];
  const v128_t* ref = (const v128_t*)ref_block->v;
  v128_t* next = (v128_t*)next_block->v;
  unsigned i;

  if (with_xor) {
    for (i = 0; i < VECTORS_IN_BLOCK; i++) {
      state[i] = wasm_v128_xor(state[i], wasm_v128_load(ref + i));
      saved[i] = wasm_v128_xor(state[i], wasm_v128_load(next + i));
    }
  } else {
    for (i = 0; i < VECTORS_IN_BLOCK; i++) {
      state[i] = wasm_v128_xor(state[i], wasm_v128_load(ref + i));
      saved[i] = state[i];
    }
  }

  /* Rows of sixteen words, then columns of two words from each row. */
  for (i = 0; i < 8; i += 2) blamka_round_pair(state + 8 * i, 8, 1);
  for (i = 0; i < 8; i += 2) blamka_round_pair(state + i, 1, 8);

  for (i = 0; i < VECTORS_IN_BLOCK; i++) {
    state[i] = wasm_v128_xor(state[i], saved[i]);
    wasm_v128_store(next + i, state[i]);
  }
}

static void next_addresses(block* address_block, block* input_block) {
  v128_t zero[VECTORS_IN_BLOCK];
  input_block->v[6]++;
  memset(zero, 0, sizeof zero);
  fill_block(zero, input_block, address_block, 0);
  memset(zero, 0, sizeof zero);
  fill_block(zero, address_block, address_block, 0);
}

void fill_segment(const argon2_instance_t* instance, argon2_position_t position) {
  block address_block, input_block;
  v128_t state[VECTORS_IN_BLOCK];
  uint64_t pseudo_rand, ref_index, ref_lane;
  uint32_t prev_offset, curr_offset, starting_index, i;
  int data_independent_addressing;

  if (instance == NULL) return;

  data_independent_addressing =
      (instance->type == Argon2_i) || (instance->type == Argon2_id && position.pass == 0 &&
                                       position.slice < ARGON2_SYNC_POINTS / 2);

  if (data_independent_addressing) {
    init_block_value(&input_block, 0);
    input_block.v[0] = position.pass;
    input_block.v[1] = position.lane;
    input_block.v[2] = position.slice;
    input_block.v[3] = instance->memory_blocks;
    input_block.v[4] = instance->passes;
    input_block.v[5] = instance->type;
  }

  starting_index = 0;
  if (position.pass == 0 && position.slice == 0) {
    starting_index = 2; /* the first two blocks come from the initial hash */
    if (data_independent_addressing) next_addresses(&address_block, &input_block);
  }

  curr_offset = position.lane * instance->lane_length + position.slice * instance->segment_length +
                starting_index;
  if (curr_offset % instance->lane_length == 0) {
    prev_offset = curr_offset + instance->lane_length - 1; /* the lane's last block */
  } else {
    prev_offset = curr_offset - 1;
  }

  memcpy(state, instance->memory + prev_offset, ARGON2_BLOCK_SIZE);

  for (i = starting_index; i < instance->segment_length; ++i, ++curr_offset, ++prev_offset) {
    if (curr_offset % instance->lane_length == 1) prev_offset = curr_offset - 1;

    if (data_independent_addressing) {
      if (i % ARGON2_ADDRESSES_IN_BLOCK == 0) next_addresses(&address_block, &input_block);
      pseudo_rand = address_block.v[i % ARGON2_ADDRESSES_IN_BLOCK];
    } else {
      pseudo_rand = instance->memory[prev_offset].v[0];
    }

    ref_lane = (pseudo_rand >> 32) % instance->lanes;
    if (position.pass == 0 && position.slice == 0)
      ref_lane = position.lane; /* no other lanes yet */

    position.index = i;
    ref_index =
        index_alpha(instance, &position, pseudo_rand & 0xFFFFFFFF, ref_lane == position.lane);

    block* ref_block = instance->memory + instance->lane_length * ref_lane + ref_index;
    block* curr_block = instance->memory + curr_offset;
    /* Version 1.0 overwrites; 1.3 XORs over the block from the previous pass. */
    fill_block(state, ref_block, curr_block,
               instance->version != ARGON2_VERSION_10 && position.pass != 0);
  }
}
