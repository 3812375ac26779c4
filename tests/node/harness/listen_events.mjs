// The announcements in a listen stream's text, read the way an event-stream
// client reads them, and held to what a node may write: each event is
// ": keep-alive", or "data: UPDATE" after at most one "id:" line.
//
//   announcements(stream.text)   // [{ id: '7' }, { id: '' }, …]
//
// `id` is the event's last event ID as an event-stream client sees it: the
// value of the latest "id:" line so far on the stream, kept for events
// without one ('' before any, and after an empty "id:"). A text that ends in
// the middle of an event leaves that event out. namedAnnouncements() reads
// a stream that follows several records (`recordIds`).

import assert from 'node:assert/strict';

const ID_LINE = /^id:(?: ?(\d+))?$/;

export function announcements(text) {
  const blocks = text.split('\n\n');
  blocks.pop(); // what follows the last blank line: an event not yet whole
  const events = [];
  let lastId = '';
  for (const block of blocks) {
    if (block === ': keep-alive') continue;
    const lines = block.split('\n');
    assert.equal(lines.at(-1), 'data: UPDATE', `not an announcement: ${JSON.stringify(block)}`);
    assert.ok(lines.length <= 2, `more than an id before the data: ${JSON.stringify(block)}`);
    if (lines.length === 2) {
      const id = ID_LINE.exec(lines[0]);
      assert.ok(id, `not an id line: ${JSON.stringify(lines[0])}`);
      lastId = id[1] ?? '';
    }
    events.push({ id: lastId });
  }
  return events;
}

/** The versions the announcements name, as numbers (null where none is named). */
export function announcedVersions(text) {
  return announcements(text).map(({ id }) => (id === '' ? null : Number(id)));
}

const NAMED_ID_LINE = /^id:(?: (\d+))?$/;

/**
 * The announcements of a stream opened with `recordIds`, in order: each
 * event is ": keep-alive", or an "id:" line (empty when the version is not
 * known), "data: UPDATE" and "data: " with the record's id.
 *
 *   namedAnnouncements(stream.text)   // [{ record: 'room-a', id: '7' }, …]
 */
export function namedAnnouncements(text) {
  const blocks = text.split('\n\n');
  blocks.pop();
  const events = [];
  for (const block of blocks) {
    if (block === ': keep-alive') continue;
    const lines = block.split('\n');
    assert.equal(lines.length, 3, `not a named announcement: ${JSON.stringify(block)}`);
    const id = NAMED_ID_LINE.exec(lines[0]);
    assert.ok(id, `not an id line: ${JSON.stringify(lines[0])}`);
    assert.equal(lines[1], 'data: UPDATE', `not an announcement: ${JSON.stringify(block)}`);
    assert.ok(lines[2].startsWith('data: '), `no record named: ${JSON.stringify(block)}`);
    events.push({ record: lines[2].slice('data: '.length), id: id[1] ?? '' });
  }
  return events;
}
