// Finding a search's text in messages, and marking it in their bubbles.
// Letter case is ignored; the text is matched as typed (no patterns), and
// marked in the bubble's text nodes only, so markup in either the query or
// the message stays text.

// `text` lower-cased a code point at a time, with the index in `text` of
// each code unit of the result (a few letters change length when
// lower-cased, so the two may differ in length).
function folded(text) {
  let out = '';
  const origin = [];
  for (let i = 0; i < text.length;) {
    const point = text.codePointAt(i);
    const char = String.fromCodePoint(point);
    const lower = char.toLowerCase();
    for (let k = 0; k < lower.length; k++) origin.push(i);
    out += lower;
    i += char.length;
  }
  origin.push(text.length);
  return { out, origin };
}

// The [start, end) ranges of `text` where `query` occurs, ignoring case,
// in order and not overlapping.
export function matchRanges(text, query) {
  if (!query || typeof text !== 'string' || !text) return [];
  const needle = query.toLowerCase();
  const { out, origin } = folded(text);
  const ranges = [];
  for (let at = out.indexOf(needle); at >= 0; at = out.indexOf(needle, at + needle.length)) {
    const start = origin[at];
    let end = origin[at + needle.length];
    // A match ending inside a lower-cased letter takes the whole letter.
    if (end === start) end = start + 1;
    ranges.push([start, end]);
  }
  return ranges;
}

// Whether `message` (a room message) holds `query` in its text.
export function messageMatches(message, query) {
  return typeof message?.text === 'string' && matchRanges(message.text, query).length > 0;
}

// Wraps every occurrence of `query` in the text nodes under `element` in a
// <mark class="search-match"> (with "current" added when `current`), after
// taking away the marks of an earlier search. An empty query only takes
// them away.
export function markMatches(element, query, current) {
  const old = element.querySelectorAll('mark.search-match');
  if (old.length > 0) {
    for (const mark of old) mark.replaceWith(...mark.childNodes);
    element.normalize();
  }
  if (!query) return;
  const walker = document.createTreeWalker(element, NodeFilter.SHOW_TEXT);
  const nodes = [];
  for (let node = walker.nextNode(); node; node = walker.nextNode()) nodes.push(node);
  for (const node of nodes) {
    const ranges = matchRanges(node.data, query);
    for (let r = ranges.length - 1; r >= 0; r--) {
      const [start, end] = ranges[r];
      const tail = node.splitText(start);
      tail.splitText(end - start);
      const mark = document.createElement('mark');
      mark.className = current ? 'search-match current' : 'search-match';
      tail.replaceWith(mark);
      mark.append(tail);
    }
  }
}
