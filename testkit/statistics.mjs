// Figures over repeated measurements, the one way the benchmarks summarise
// them and write them out. Values that are not finite numbers (a round that
// gave no figure) are left out of every summary.
//
//   const s = summary([12, 9, 15]);      // { n: 3, median: 12, p95: 15, min: 9, max: 15 }
//   spread(s);                           // '12 [9–15]'
//   times(ratio(s.median, 10));          // '×1.20'

const finite = (values) => values.filter((v) => typeof v === 'number' && Number.isFinite(v));

/** The middle value (the mean of the two middle ones for an even count); NaN when none. */
export function median(values) {
  const sorted = finite(values).sort((a, b) => a - b);
  if (sorted.length === 0) return NaN;
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
}

/** The nearest-rank percentile `p` (0–100) of `values`; NaN when none. */
export function percentile(values, p) {
  const sorted = finite(values).sort((a, b) => a - b);
  if (sorted.length === 0) return NaN;
  return sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil((p / 100) * sorted.length) - 1))];
}

/** { n, median, p95, min, max } of `values`, or null when there is none. */
export function summary(values) {
  const sorted = finite(values).sort((a, b) => a - b);
  if (sorted.length === 0) return null;
  return {
    n: sorted.length,
    median: median(sorted),
    p95: percentile(sorted, 95),
    min: sorted[0],
    max: sorted[sorted.length - 1],
  };
}

/** a / b, or null unless both are finite and b is above zero. */
export const ratio = (a, b) => (Number.isFinite(a) && Number.isFinite(b) && b > 0 ? a / b : null);

/** `value` rounded to `digits` as a number (for JSON), or null when it is not finite. */
export const round = (value, digits = 2) =>
  Number.isFinite(value) ? Number(value.toFixed(digits)) : null;

/** `value` with `digits` decimals, or '—' when it is not finite. */
export const fixed = (value, digits = 0) => (Number.isFinite(value) ? value.toFixed(digits) : '—');

/** A ratio as '×1.23', or '—'. */
export const times = (value) => (Number.isFinite(value) ? `×${value.toFixed(2)}` : '—');

/** A summary as 'median [min–max]' with `digits` decimals, or '—' without one. */
export const spread = (s, digits = 0) =>
  s && Number.isFinite(s.median)
    ? `${fixed(s.median, digits)} [${fixed(s.min, digits)}–${fixed(s.max, digits)}]`
    : '—';
