// Counting what arrived unread in a chat, and what its notification says.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageModule } from './support.mjs';

const { unreadCount, unreadText, notificationFor } = await pageModule('chat-activity.js');

const m = (id, handle, text = `${handle} ${id}`) => ({ id, nonce: `n${id}`, handle, text });

test('unread: messages from others after the read mark, deleted ones left out, pages counted where the head is all unread', () => {
  const head = {
    messages: [m(10, 'bob'), m(20, 'ann'), m(30, 'bob'), m(40, 'cy')],
    deletedNonces: ['n40'],
    pages: [
      { id: 'A'.repeat(43), n: 150, from: 1, to: 5 },
      { id: 'B'.repeat(43), n: 120, from: 6, to: 9 },
    ],
  };
  const cases = [
    // [read mark, count for ann]
    [undefined, 2 + 270], // never read: everything from others, pages whole
    [5, 2 + 120], // the mark falls before the head: the later page counts
    [10, 1],
    [30, 0],
  ];
  for (const [read, expected] of cases)
    assert.equal(unreadCount(head, 'ann', read), expected, `read ${read}`);
  assert.equal(unreadCount({ messages: 'not a list' }, 'ann', undefined), 0);
  assert.deepEqual([0, 7, 99, 100, 5000].map(unreadText), ['0', '7', '99', '99+', '99+']);
});

test('a notification names the chat and the newest sender; the text only when the chat shows it', () => {
  const entry = { id: 'c1', name: 'Team <b>', savedPass: 'p' };
  const cases = [
    [entry, [m(1, 'bob', 'hello')], 1, 'bob: hello'],
    [entry, [m(2, 'cy', 'late'), m(1, 'bob', 'early')], 3, '3 new messages\ncy: late'],
    [
      { ...entry, alerts: { text: false, at: 1 } },
      [m(1, 'bob', 'secret')],
      1,
      'New message from bob',
    ],
    [
      { ...entry, alerts: { text: false, at: 1 } },
      [m(1, 'bob', 's')],
      250,
      '99+ new messages\nNew message from bob',
    ],
  ];
  for (const [chat, messages, unread, body] of cases)
    assert.deepEqual(notificationFor(chat, messages, unread), {
      chatId: 'c1',
      title: 'Team <b>',
      body,
    });
});
