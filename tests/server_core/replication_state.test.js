'use strict';
// What the bundled server tells about its replications: `_active_tasks`
// while documents flow, the "error" a deleted database leaves (without the
// database coming back by itself), and the restart a rewritten document
// asks for.

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { makeInstance, Server, eventually, sleep } = require('./harness');

let server;

const TASK_FIELDS = ['changes_pending', 'checkpointed_source_seq', 'continuous', 'doc_id',
  'doc_write_failures', 'docs_read', 'docs_written', 'missing_revisions_found', 'pid',
  'replication_id', 'revisions_checked', 'source', 'source_seq', 'started_on', 'target', 'type',
  'updated_on'];

async function ok(method, path, body) {
  const r = await server.req(method, path, { body });
  assert.ok(r.status >= 200 && r.status < 300, `${method} ${path}: ${r.status} ${r.text}`);
  return r.json;
}

async function tasks() {
  const r = await server.req('GET', '/_active_tasks');
  assert.equal(r.status, 200, r.text);
  return r.json;
}

async function taskOf(docId) {
  return (await tasks()).find((t) => t.doc_id === docId);
}

async function repDoc(id) {
  return (await server.req('GET', `/_replicator/${id}`)).json;
}

async function allDbs() {
  return (await server.req('GET', '/_all_dbs')).json;
}

async function updateSeq(db) {
  return Number((await server.req('GET', `/${db}`)).json.update_seq);
}

function untilState(id, state, timeoutMs = 5000) {
  return eventually(async () => {
    const d = await repDoc(id);
    return d && d._replication_state === state && d;
  }, timeoutMs, `${id} ${state}`);
}

// The console's own body: the fields it wrote, nothing of the server's.
function fields(source, target) {
  return { source, target, continuous: true, user_ctx: { name: 'admin', roles: ['_admin'] } };
}

// Writes the document again as the console first wrote it.
async function rewrite(id, body) {
  const current = await repDoc(id);
  return ok('PUT', `/_replicator/${id}`, { _id: id, _rev: current._rev, ...body });
}

before(async () => {
  server = new Server(await makeInstance('[replicator]\ncheckpoint_interval = 1000\n'));
  await server.start();
  await ok('PUT', '/_users/org.couchdb.user:dora', {
    _id: 'org.couchdb.user:dora', name: 'dora', password: 'dorapw', roles: [], type: 'user',
  });
});

after(async () => {
  if (server) await server.stop();
});

describe('_active_tasks', () => {
  test('lists a running replication with counters that grow as it carries 100 documents', async () => {
    await ok('PUT', '/at_src');
    await ok('PUT', '/at_dst');
    await ok('PUT', '/at_src/before', { v: 0 });
    await ok('PUT', '/_replicator/at', fields('at_src', 'at_dst'));
    const first = await eventually(async () => {
      const t = await taskOf('at');
      return t && t.docs_written === 1 && t.checkpointed_source_seq >= 1 && t;
    }, 10000, 'the first document carried and checkpointed');
    assert.deepEqual(Object.keys(first).sort(), TASK_FIELDS);
    const doc = await repDoc('at');
    assert.equal(doc._replication_state, 'triggered');
    assert.equal(first.type, 'replication');
    assert.match(first.pid, /^<0\.\d+\.0>$/);
    assert.equal(first.replication_id, `${doc._replication_id}+continuous`);
    assert.equal(first.source, 'at_src');
    assert.equal(first.target, 'at_dst');
    assert.equal(first.continuous, true);
    assert.equal(first.changes_pending, 0);
    assert.ok(first.updated_on >= first.started_on);
    assert.ok(Math.abs(first.started_on - Date.now() / 1000) < 60, `started_on ${first.started_on}`);

    // updated_on is in seconds: let one pass so that a move shows.
    await sleep(1100);
    for (let batch = 0; batch < 10; batch++) {
      const docs = [];
      for (let i = 0; i < 10; i++) docs.push({ _id: `d${batch * 10 + i}`, v: i });
      await ok('POST', '/at_src/_bulk_docs', { docs });
    }
    const seq = await updateSeq('at_src');
    const last = await eventually(async () => {
      const t = await taskOf('at');
      return t && t.docs_written === 101 && t.changes_pending === 0 &&
        t.checkpointed_source_seq >= seq && t;
    }, 15000, '100 more documents carried and checkpointed');
    assert.equal(last.docs_read, 101);
    assert.equal(last.doc_write_failures, 0);
    assert.ok(last.missing_revisions_found >= 101);
    assert.ok(last.revisions_checked >= 101);
    assert.ok(last.source_seq >= seq);
    assert.ok(last.checkpointed_source_seq > first.checkpointed_source_seq);
    assert.ok(last.updated_on > first.updated_on, `${last.updated_on} after ${first.updated_on}`);
    assert.equal(last.started_on, first.started_on);
    assert.equal(last.pid, first.pid);
  });

  test('counts the changes a busy replication has not looked at yet', async () => {
    // A filter that takes its time on every document keeps changes queued
    // while more arrive; the server answers nothing while it filters, so a
    // poll may find its connection dropped and tries again.
    await ok('PUT', '/slow_src');
    await ok('PUT', '/slow_dst');
    await ok('PUT', '/slow_src/_design/f', { filters: {
      slow: 'function(doc){ var n = 0; for (var i = 0; i < 200000; i++) { n += i; } return n > 0; }',
    } });
    await ok('PUT', '/_replicator/slow', { ...fields('slow_src', 'slow_dst'), filter: 'f/slow' });
    await eventually(() => taskOf('slow'), 10000, 'slow running');
    const seen = [];
    let writing = true;
    const watching = (async () => {
      while (writing) {
        try {
          const t = await taskOf('slow');
          if (t) seen.push(t.changes_pending);
        } catch (e) { /* dropped while busy */ }
        await sleep(20);
      }
    })();
    for (let b = 0; b < 10; b++) {
      const docs = [];
      for (let i = 0; i < 20; i++) docs.push({ _id: `s${b}_${i}` });
      await ok('POST', '/slow_src/_bulk_docs', { docs });
    }
    await eventually(async () => {
      try {
        const t = await taskOf('slow');
        // The design document passes the filter too.
        return t && t.changes_pending === 0 && t.docs_written === 201;
      } catch (e) {
        return false;
      }
    }, 30000, 'caught up');
    writing = false;
    await watching;
    assert.ok(seen.some((n) => n > 0), `pending seen: ${seen.join(',')}`);
    assert.ok(seen.every((n) => n >= 0 && n <= 201), `pending seen: ${seen.join(',')}`);
  });

  test('shows a remote end without its credentials', async () => {
    await ok('PUT', '/remote_dst');
    const source = `http://admin:trevok@127.0.0.1:${server.instance.port}/at_src`;
    await ok('PUT', '/_replicator/remote', { source, target: 'remote_dst', continuous: true });
    const t = await eventually(() => taskOf('remote'), 10000, 'remote listed');
    assert.equal(t.source, `http://127.0.0.1:${server.instance.port}/at_src`);
    assert.doesNotMatch(JSON.stringify(t), /trevok/);
    const doc = await repDoc('remote');
    await ok('DELETE', `/_replicator/remote?rev=${doc._rev}`);
    await eventually(async () => !(await taskOf('remote')), 5000, 'remote gone from the list');
  });

  test('is for server admins only', async () => {
    for (const auth of [null, ['dora', 'dorapw']]) {
      const r = await server.req('GET', '/_active_tasks', { auth });
      assert.ok(r.status === 401 || r.status === 403, `${auth && auth[0]}: ${r.status}`);
      assert.doesNotMatch(r.text, /at_src/);
    }
  });
});

describe('a database that goes away', () => {
  test('a removed target ends its replication in error, for good, and is not made again', async () => {
    await ok('PUT', '/gone_src');
    await ok('PUT', '/gone_dst');
    await ok('PUT', '/_replicator/gone', fields('gone_src', 'gone_dst'));
    await ok('PUT', '/gone_src/a', { v: 1 });
    await eventually(async () => (await server.req('GET', '/gone_dst/a')).status === 200, 10000, 'a copied');
    await ok('DELETE', '/gone_dst');
    const failed = await untilState('gone', 'error');
    assert.equal(failed._replication_state_reason, 'db_not_found: could not open gone_dst');
    assert.ok(!Number.isNaN(Date.parse(failed._replication_state_time)));
    assert.equal(await taskOf('gone'), undefined);
    // Writes to the source neither bring the target back nor the
    // replication: its document keeps the same revision.
    await ok('PUT', '/gone_src/b', { v: 2 });
    await sleep(2000);
    assert.ok(!(await allDbs()).includes('gone_dst'));
    const still = await repDoc('gone');
    assert.equal(still._rev, failed._rev);
    assert.equal(await taskOf('gone'), undefined);
  });

  test('the database back and the document rewritten, it runs again and carries what comes next', async () => {
    await ok('PUT', '/gone_dst');
    await rewrite('gone', fields('gone_src', 'gone_dst'));
    const running = await untilState('gone', 'triggered');
    assert.equal(running._replication_state_reason, undefined);
    await eventually(() => taskOf('gone'), 5000, 'listed again');
    await ok('PUT', '/gone_src/c', { v: 3 });
    await eventually(async () => (await server.req('GET', '/gone_dst/c')).status === 200, 10000, 'c copied');
    // The new target starts empty: what was written before comes too.
    assert.equal((await server.req('GET', '/gone_dst/b')).status, 200);
  });

  test('a removed source ends its replication in error the same way', async () => {
    await ok('PUT', '/lost_src');
    await ok('PUT', '/lost_dst');
    await ok('PUT', '/_replicator/lost', fields('lost_src', 'lost_dst'));
    await eventually(() => taskOf('lost'), 10000, 'lost running');
    await ok('DELETE', '/lost_src');
    const failed = await untilState('lost', 'error');
    assert.equal(failed._replication_state_reason, 'db_not_found: could not open lost_src');
    assert.equal(await taskOf('lost'), undefined);
    await sleep(1500);
    assert.ok(!(await allDbs()).includes('lost_src'));
    assert.equal((await repDoc('lost'))._rev, failed._rev);
  });

  test('a database missing at the start is an error at once, and is not made', async () => {
    await ok('PUT', '/_replicator/never', fields('lost_dst', 'never_there'));
    const failed = await untilState('never', 'error');
    assert.equal(failed._replication_state_reason, 'db_not_found: could not open never_there');
    assert.ok(failed._replication_id);
    const revs = (await server.req('GET', '/_replicator/never?revs=true')).json._revisions.ids.length;
    assert.equal(revs, 2, 'one write by the server, straight to "error"');
    assert.ok(!(await allDbs()).includes('never_there'));
    // Rewritten while the database is still missing: the same error again.
    await rewrite('never', fields('lost_dst', 'never_there'));
    const again = await untilState('never', 'error');
    assert.equal(again._replication_state_reason, 'db_not_found: could not open never_there');
    assert.equal(await taskOf('never'), undefined);
  });
});

describe('a rewritten document', () => {
  test('restarts a running replication from its checkpoint', async () => {
    await ok('PUT', '/rw_src');
    await ok('PUT', '/rw_dst');
    const docs = [];
    for (let i = 0; i < 50; i++) docs.push({ _id: `r${i}` });
    await ok('POST', '/rw_src/_bulk_docs', { docs });
    await ok('PUT', '/_replicator/rw', fields('rw_src', 'rw_dst'));
    const seq = await updateSeq('rw_src');
    const before = await eventually(async () => {
      const t = await taskOf('rw');
      return t && t.checkpointed_source_seq >= seq && t;
    }, 10000, 'checkpointed');
    await rewrite('rw', fields('rw_src', 'rw_dst'));
    await eventually(() => /replication rw restarted/.test(server.output), 5000, 'restarted');
    const after = await eventually(async () => {
      const t = await taskOf('rw');
      return t && t.pid !== before.pid && t;
    }, 5000, 'a new run listed');
    assert.equal((await repDoc('rw'))._replication_state, 'triggered');
    // Nothing read again: the new run starts where the old one checkpointed.
    assert.equal(after.docs_read, 0);
    assert.ok(after.source_seq >= seq);
    await ok('PUT', '/rw_src/late', { v: 1 });
    await eventually(async () => (await server.req('GET', '/rw_dst/late')).status === 200, 10000, 'late copied');
    assert.equal((await taskOf('rw')).docs_written, 1);
  });

  test('a copy that keeps the server\'s fields does not restart it', async () => {
    const t = await taskOf('rw');
    const current = await repDoc('rw');
    await ok('PUT', '/_replicator/rw', { ...current, note: 'kept' });
    await sleep(1000);
    assert.equal((await taskOf('rw')).pid, t.pid);
  });
});
