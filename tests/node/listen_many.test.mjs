// Listen streams that follow several records (`recordIds=ID1,ID2,…`): each
// store of one of them is announced with the record's id in a second data
// line, in the order of the stores; the records of an account's streams are
// limited in all, and a stream's share is free again when it ends.

import assert from 'node:assert/strict';
import { before, describe, test } from 'node:test';

import {
  ListenStream,
  bearer,
  parts,
  recordVersion,
  request,
  store,
} from '../../testkit/node-api.mjs';
import { useNodeFixture } from './harness/fixture.mjs';
import { namedAnnouncements } from './harness/listen_events.mjs';
import { runCli } from '../../testkit/nodes.mjs';
import { waitFor } from '../../testkit/wait.mjs';

async function openStreams(node) {
  const text = (await request(`${node.metricsUrl}/metrics`)).text;
  const match = /^vondrel_listen_streams_open (\d+)$/m.exec(text);
  assert.ok(match, 'no vondrel_listen_streams_open in /metrics');
  return Number(match[1]);
}

describe('listen streams of several records', () => {
  const fixture = useNodeFixture({ accounts: ['alice', 'bob'] });
  let alice;
  let bob;

  before(() => {
    ({ alice, bob } = fixture.tokens);
  });

  test('announce each store of a followed record, named, with its version, in order', async () => {
    const node = await fixture.startNode('many');
    const streams = [];
    try {
      // room-a twice: followed once.
      const many = await ListenStream.open(node, alice, ['room-a', 'room-b', 'room-a', 'keychain']);
      const single = await ListenStream.open(node, alice, 'room-a');
      streams.push(many, single);
      assert.equal(many.status, 200);
      assert.match(many.headers['content-type'], /^text\/event-stream/);

      const stored = async (token, recordId, text) => {
        const answer = await store(node, token, recordId, parts([0, text]));
        assert.equal(answer.status, 200, answer.text);
        return { record: recordId, id: String(recordVersion(answer)) };
      };
      const expected = [];
      expected.push(await stored(alice, 'room-a', 'a1'));
      await stored(bob, 'keychain', 'not alice'); // another account's keychain
      await stored(alice, 'room-c', 'not followed');
      expected.push(await stored(bob, 'room-b', 'b1')); // a shared room: anyone's store
      expected.push(await stored(alice, 'keychain', 'k1'));
      expected.push(await stored(alice, 'room-a', 'a2'));
      const restored = await runCli([
        'history',
        'restore',
        ...(await fixture.storeArgs('many')),
        ...['--record', 'room-a', '--version', '1'],
      ]);
      assert.equal(restored.code, 0, restored.stderr);
      await many.waitUntil((s) => namedAnnouncements(s.text).length >= 5, {
        what: 'five announcements',
      });
      // A restore made by another process is announced without a version.
      assert.deepEqual(namedAnnouncements(many.text), [...expected, { record: 'room-a', id: '' }]);

      // A stream of one record is written as ever: no record named.
      const [a1, , , a2] = expected.map(({ id }) => id);
      await single.waitUntil((s) => s.updates() === 3, { what: 'room-a announced three times' });
      assert.match(single.text, /^(id: \d+\ndata: UPDATE\n\n){2}id:\ndata: UPDATE\n\n$/);
      assert.ok(single.text.startsWith(`id: ${a1}\n`) || single.text.startsWith(`id: ${a2}\n`));
      assert.ok(single.text.endsWith(`id: ${a2}\ndata: UPDATE\n\nid:\ndata: UPDATE\n\n`));
    } finally {
      for (const stream of streams) stream.close();
      await node.kill();
    }
  });

  test('refuse a malformed list with 400', async () => {
    const node = await fixture.startNode('bad-lists', {
      args: ['--max-records-per-listen', '3', '--max-record-id', '8'],
    });
    try {
      const cases = [
        ['both forms', 'recordId=a&recordIds=b', /not both/],
        ['an empty list', 'recordIds=', /empty/],
        ['a list given twice', 'recordIds=a&recordIds=b', /more than once/],
        ['an empty id inside', 'recordIds=a,,b', /empty/],
        ['an empty id at the end', 'recordIds=a%2C', /empty/],
        ['an empty id at the start', 'recordIds=,a', /empty/],
        ['an id too long', 'recordIds=a,123456789', /8 bytes/],
        ['an id with a line break', 'recordIds=a,b%0Ac', /line break/],
        ['more records than allowed', 'recordIds=a,b,c,d', /3 records.*max-records-per-listen/],
      ];
      for (const [name, query, message] of cases) {
        const answer = await request(`${node.url}/api/listen?${query}`, { headers: bearer(alice) });
        assert.equal(answer.status, 400, `${name}: ${answer.text}`);
        assert.match(answer.json().error, message, name);
      }
      // Duplicates are counted once: three records.
      const stream = await ListenStream.open(node, alice, ['a', 'b', 'c', 'a', 'b']);
      stream.close();
      assert.equal(stream.status, 200);
    } finally {
      await node.kill();
    }
  });

  test("limit the records of an account's streams, and free a stream's share when it ends", async () => {
    const node = await fixture.startNode('record-limit', {
      args: [
        ...['--max-listeners-per-account', '3', '--max-listened-records-per-account', '5'],
        ...['--max-records-per-listen', '3'],
      ],
    });
    const streams = [];
    try {
      const open = async (token, ids) => {
        const stream = await ListenStream.open(node, token, ids);
        streams.push(stream);
        return stream;
      };
      // [who, records, status]: alice's records grow 3, 3+1, 3+1+1; a
      // multi-record stream counts one toward the streams.
      const steps = [
        [alice, ['r1', 'r2', 'r3'], 200],
        [alice, ['r4', 'r5', 'r6'], 429],
        [bob, ['r1', 'r2', 'r3'], 200],
        [alice, 'r7', 200],
        [alice, ['r8', 'r9'], 429],
        [alice, 'r8', 200],
        [alice, 'r9', 429], // three streams
      ];
      const opened = [];
      for (const [token, ids, status] of steps) {
        const stream = await open(token, ids);
        assert.equal(stream.status, status, `${ids}: ${stream.text}`);
        if (status === 429) {
          assert.ok(Number(stream.headers['retry-after']) > 0, `${ids}: no Retry-After`);
          await stream.finished;
          assert.equal(typeof JSON.parse(stream.text).error, 'string');
        } else {
          opened.push(stream);
        }
      }
      assert.equal(await openStreams(node), 4);

      opened[0].close(); // alice's three records
      await waitFor(async () => (await openStreams(node)) === 3, {
        what: 'the closed stream to be removed',
      });
      const again = await open(alice, ['r4', 'r5', 'r6']);
      assert.equal(again.status, 200, again.text);
      const version = recordVersion(await store(node, bob, 'r5', parts([0, 'x'])));
      await again.waitUntil((s) => namedAnnouncements(s.text).length === 1, {
        what: 'a store of r5',
      });
      assert.deepEqual(namedAnnouncements(again.text), [{ record: 'r5', id: String(version) }]);
    } finally {
      for (const stream of streams) stream.close();
      await node.kill();
    }
  });
});
