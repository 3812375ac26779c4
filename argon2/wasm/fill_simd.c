/* Argon2's memory filling for the SIMD build of the module, in place of the
 * library's portable ref.c: the same fill_segment, the same bytes.
 *
 * ref.c makes each new block through two temporary blocks: it copies the
 * reference block, XORs the previous one in, copies the result, XORs the
 * block being overwritten in, compresses, copies back and XORs again. Here
 * the previous block is carried from one call of fill_block to the next in
 * `state` (it is the block just written), so a new block is one pass that
 * reads the reference block (and the overwritten one in later passes) in
 * 128-bit vectors, the compression, and one pass that writes it.
 *
 * The compression itself stays the library's scalar BlaMka round on 64-bit
 * words, and is compiled without auto-vectorisation: both engines run the
 * scalar round faster than any 128-bit form of it we measured (two words per
 * vector, the multiply as i64x2.extmul_low_i32x4_u, the rotations as
 * shuffles), JavaScriptCore by a fifth. */
#include <stdint.h>
#include <string.h>
#include <wasm_simd128.h>

#include "argon2.h"
#include "blake2/blake2-impl.h"
#include "blake2/blamka-round-ref.h"
#include "core.h"

/* Applies the permutation P: BlaMka on each row of sixteen words, then on
 * each column of two words from each row. */
static void permute(uint64_t* v) {
  unsigned i;
  for (i = 0; i < 8; ++i) {
    BLAKE2_ROUND_NOMSG(v[16 * i], v[16 * i + 1], v[16 * i + 2], v[16 * i + 3], v[16 * i + 4],
                       v[16 * i + 5], v[16 * i + 6], v[16 * i + 7], v[16 * i + 8], v[16 * i + 9],
                       v[16 * i + 10], v[16 * i + 11], v[16 * i + 12], v[16 * i + 13],
                       v[16 * i + 14], v[16 * i + 15]);
  }
  for (i = 0; i < 8; i++) {
    BLAKE2_ROUND_NOMSG(v[2 * i], v[2 * i + 1], v[2 * i + 16], v[2 * i + 17], v[2 * i + 32],
                       v[2 * i + 33], v[2 * i + 48], v[2 * i + 49], v[2 * i + 64], v[2 * i + 65],
                       v[2 * i + 80], v[2 * i + 81], v[2 * i + 96], v[2 * i + 97], v[2 * i + 112],
                       v[2 * i + 113]);
  }
}

/* next = P(state ^ ref) ^ state ^ ref (^ next when with_xor); state becomes
 * the new block. The blocks are read and written as 128-bit vectors through
 * wasm_v128_load/store, which may alias the words. */
static void fill_block(uint64_t* state, const block* ref_block, block* next_block, int with_xor) {
  uint64_t saved[ARGON2_QWORDS_IN_BLOCK] __attribute__((aligned(16)));
  const uint64_t* ref = ref_block->v;
  uint64_t* next = next_block->v;
  unsigned i;

  for (i = 0; i < ARGON2_QWORDS_IN_BLOCK; i += 2) {
    v128_t mixed = wasm_v128_xor(wasm_v128_load(state + i), wasm_v128_load(ref + i));
    wasm_v128_store(state + i, mixed);
    wasm_v128_store(saved + i, with_xor ? wasm_v128_xor(mixed, wasm_v128_load(next + i)) : mixed);
  }

  permute(state);

  for (i = 0; i < ARGON2_QWORDS_IN_BLOCK; i += 2) {
    v128_t result = wasm_v128_xor(wasm_v128_load(state + i), wasm_v128_load(saved + i));
    wasm_v128_store(state + i, result);
    wasm_v128_store(next + i, result);
  }
}

static void next_addresses(block* address_block, block* input_block) {
  uint64_t zero[ARGON2_QWORDS_IN_BLOCK] __attribute__((aligned(16)));
  input_block->v[6]++;
  memset(zero, 0, sizeof zero);
  fill_block(zero, input_block, address_block, 0);
  memset(zero, 0, sizeof zero);
  fill_block(zero, address_block, address_block, 0);
}

void fill_segment(const argon2_instance_t* instance, argon2_position_t position) {
  block address_block, input_block;
  uint64_t state[ARGON2_QWORDS_IN_BLOCK] __attribute__((aligned(16)));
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
