// The keychain against three real nodes: a save never replaces a stored
// keychain with a list that does not reflect it, and never writes under a
// key the stored keychain rejected.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Cluster, LoadStatus, pageModule, testKeys } from './support.mjs';

const { Keychain, KeychainSaveFailure, UnlockResult, mergeKeychains, chatIdFromInvite } =
  await pageModule('keychain.js');

let cluster;
before(async () => {
  cluster = await Cluster.start();
});
after(async () => {
  await cluster?.stop();
});

let account = 0;
// A fresh account on the cluster's nodes: each test's keychain is its own.
async function freshAccount() {
  return cluster.trio.token(`keychain-user-${++account}`);
}

let chats = 0;
function keychainFor(token) {
  return new Keychain({
    store: cluster.store({ token }),
    deriveKeys: testKeys,
    uuid: () => `chat-id-${++chats}`,
  });
}

async function storedIds(token, password) {
  const { encKey } = await testKeys(password, 'Dorevazi_Lockbox_Seed_Mix1');
  const outcome = await cluster.store({ token }).load('keychain', encKey);
  assert.equal(outcome.status, LoadStatus.VALUE, `the stored keychain reads (${outcome.status})`);
  return outcome.value.map((entry) => entry.id ?? JSON.stringify(entry));
}

// A session that unlocked and saved entries with these names.
async function seed(token, password, names) {
  const keychain = keychainFor(token);
  assert.equal(await keychain.unlock(password), UnlockResult.UNLOCKED);
  for (const name of names) keychain.addCreated(name, 'pw');
  assert.equal((await keychain.save()).ok, true);
  return keychain.entries.map((e) => e.id);
}

test('after "Incorrect Password." nothing is written under the rejected key', async () => {
  const token = await freshAccount();
  const ids = await seed(token, 'right', ['first']);
  const session = keychainFor(token);
  assert.equal(await session.unlock('wrong'), UnlockResult.INCORRECT);
  session.addCreated('made after the refusal', 'pw');
  const result = await session.save();
  assert.equal(result.ok, false);
  assert.equal(result.failure, KeychainSaveFailure.NO_KEY);
  assert.deepEqual(await storedIds(token, 'right'), ids);

  // The right password afterwards: the entry made meanwhile joins the stored ones.
  assert.equal(await session.unlock('right'), UnlockResult.UNLOCKED);
  assert.equal((await session.save()).ok, true);
  assert.equal((await storedIds(token, 'right')).length, 2);
});

test('an unlock that read the keychain incompletely or not at all never replaces it', async () => {
  const cases = [
    { name: 'one node answering', down: [2, 3] },
    { name: 'no node answering', down: [1, 2, 3] },
  ];
  for (const c of cases) {
    const token = await freshAccount();
    const seeded = await seed(token, 'pw', ['a', 'b']);
    const session = keychainFor(token);
    c.down.forEach((k) => cluster.down.add(k));
    try {
      assert.equal(await session.unlock('pw'), UnlockResult.UNREADABLE, c.name);
      assert.equal(session.answered, 3 - c.down.length, `${c.name}: nodes that answered`);
      assert.equal(session.unread, true, c.name);
      assert.deepEqual(session.entries, [], `${c.name}: the list in memory is empty`);
      const created = session.addCreated('c', 'pw');
      const result = await session.save();
      assert.equal(result.ok, false, c.name);
      assert.equal(result.failure, KeychainSaveFailure.UNREADABLE, c.name);
      assert.equal(session.savePending, true, `${c.name}: the change waits in memory`);
      cluster.down.clear();
      assert.deepEqual(
        await storedIds(token, 'pw'),
        seeded,
        `${c.name}: the stored keychain is as it was`,
      );

      // The next change that can read the stored list saves both changes.
      session.remove(seeded[0]);
      assert.equal((await session.save()).ok, true, c.name);
      assert.deepEqual(
        await storedIds(token, 'pw'),
        [seeded[1], created.id],
        `${c.name}: merged, removal kept`,
      );
      assert.deepEqual(
        session.entries.map((e) => e.id),
        [seeded[1], created.id],
      );
    } finally {
      cluster.down.clear();
    }
  }
});

test('a keychain unreadable at unlock is read again: merged when right, refused when wrong', async () => {
  const token = await freshAccount();
  const seeded = await seed(token, 'pw', ['a']);
  const right = keychainFor(token);
  const wrong = keychainFor(token);
  [2, 3].forEach((k) => cluster.down.add(k));
  try {
    assert.equal(await right.unlock('pw'), UnlockResult.UNREADABLE);
    assert.equal(await wrong.unlock('not the password'), UnlockResult.UNREADABLE);
    right.addCreated('made while unreadable', 'pw');
    assert.equal(await right.readAgain(), UnlockResult.UNREADABLE, 'still one node');
  } finally {
    cluster.down.clear();
  }
  assert.equal(await right.readAgain(), UnlockResult.UNLOCKED);
  assert.equal(right.unread, false);
  assert.deepEqual(
    right.entries.map((e) => e.id),
    [...seeded, right.entries[1].id],
  );
  assert.equal((await right.save()).ok, true);
  assert.equal((await storedIds(token, 'pw')).length, 2);

  assert.equal(
    await wrong.readAgain(),
    UnlockResult.INCORRECT,
    'the wrong password is recognised late',
  );
  assert.equal(wrong.masterKey, null);
  wrong.addCreated('never written', 'pw');
  assert.equal((await wrong.save()).failure, KeychainSaveFailure.NO_KEY);
  assert.equal((await storedIds(token, 'pw')).length, 2);
});

test('a keychain this client cannot read as a list is left as it is', async () => {
  const token = await freshAccount();
  const { encKey } = await testKeys('pw', 'Dorevazi_Lockbox_Seed_Mix1');
  const foreign = { chats: ['kept'] };
  assert.equal((await cluster.store({ token }).save('keychain', foreign, encKey)).ok, true);
  const session = keychainFor(token);
  assert.equal(await session.unlock('pw'), UnlockResult.UNLOCKED);
  assert.deepEqual(session.usableEntries, []);
  session.addCreated('new', 'pw');
  assert.equal((await session.save()).failure, KeychainSaveFailure.NOT_A_LIST);
  const outcome = await cluster.store({ token }).load('keychain', encKey);
  assert.deepEqual(outcome.value, foreign);
});

test('entries without a usable id are not listed but are kept in the stored keychain', async () => {
  const token = await freshAccount();
  const { encKey } = await testKeys('pw', 'Dorevazi_Lockbox_Seed_Mix1');
  const odd = [
    { name: 'no id' },
    'text',
    { id: 7, name: 'numeric id' },
    { id: 'ok-1', name: 'fine', savedPass: 'x', extra: true },
  ];
  await cluster.store({ token }).save('keychain', odd, encKey);
  const session = keychainFor(token);
  await session.unlock('pw');
  assert.deepEqual(
    session.usableEntries.map((e) => e.id),
    ['ok-1'],
  );
  const created = session.addCreated('new', 'pw');
  assert.equal((await session.save()).ok, true);
  const outcome = await cluster.store({ token }).load('keychain', encKey);
  assert.deepEqual(outcome.value, [...odd, created]);
});

test('merging by id and reading invite links', () => {
  const e = (id, name = id) => ({ id, name, savedPass: 'p' });
  assert.deepEqual(
    mergeKeychains(
      [e('a'), e('b', 'stored name')],
      [e('b', 'Joined Channel'), e('c')],
      new Set(['a']),
    ),
    [e('b', 'stored name'), e('c')],
  );
  // Read marks: the later one wins; notification settings: the ones set last.
  const marked = (id, read, alerts) => ({ ...e(id), read, alerts });
  assert.deepEqual(
    mergeKeychains(
      [marked('x', 50, { text: false, at: 9 }), marked('y', 70, { text: true, at: 3 })],
      [marked('x', 60, { text: true, at: 8 }), marked('y', 40, { text: false, at: 4 })],
      new Set(),
    ),
    [marked('x', 60, { text: false, at: 9 }), marked('y', 70, { text: false, at: 4 })],
  );
  const cases = [
    ['plain-id', 'plain-id'],
    ['http://127.0.0.1:8401/app?join=abc-123', 'abc-123'],
    ['x?join=first&join=second', 'first&'],
    ['join=%20encoded', '%20encoded'],
  ];
  for (const [text, id] of cases) assert.equal(chatIdFromInvite(text), id, text);
});
