// The official Neo4j JavaScript driver against velmora-graphd: authentication, parameterised
// writes and reads, and nodes, relationships, paths and date-times coming back as the driver's
// own types, through every address given (plain, TLS, routed). Usage:
//   node check.mjs <password> <uri>... [--refused <uri>]...
// A --refused address must fail to connect (a self-signed certificate under +s).
import neo4j from 'neo4j-driver';

const [password, ...rest] = process.argv.slice(2);
const uris = [], refusedUris = [];
for (let i = 0; i < rest.length; ++i) {
  if (rest[i] === '--refused') refusedUris.push(rest[++i]);
  else uris.push(rest[i]);
}
const fail = (what) => { console.error('FAIL: ' + what); process.exit(1); };

async function check(uri, n) {
  const driver = neo4j.driver(uri, neo4j.auth.basic('neo4j', password));
  const writer = driver.session({ defaultAccessMode: neo4j.session.WRITE });
  const reader = driver.session({ defaultAccessMode: neo4j.session.READ });
  const id = 'fnd_' + n;
  try {
    await writer.run(
      'CREATE (a:Finding {id: $a, statement: $s, confidence: $c})-[:SUPPORTS {weight: 2}]->(b:Hypothesis {id: $b})',
      { a: id, b: 'hyp_' + n, s: 'Bees dance', c: 0.75 });
    const read = await reader.run(
      'MATCH p = (a:Finding {id: $a})-[r:SUPPORTS]->(b) RETURN a, r, b, p, datetime("2026-12-19T03:42:57Z") AS t',
      { a: id });
    const row = read.records[0];
    if (!row) fail(uri + ': no row');
    const a = row.get('a'), r = row.get('r'), p = row.get('p'), t = row.get('t');
    if (!a.labels.includes('Finding') || a.properties.statement !== 'Bees dance') fail(uri + ': node: ' + JSON.stringify(a));
    if (r.type !== 'SUPPORTS' || neo4j.integer.toNumber(r.properties.weight) !== 2) fail(uri + ': relationship');
    if (p.segments.length !== 1 || p.start.properties.id !== id) fail(uri + ': path');
    if (!neo4j.isDateTime(t) || neo4j.integer.toNumber(t.year) !== 2026) fail(uri + ': datetime: ' + String(t));
    let refused = false;
    const bad = neo4j.driver(uri, neo4j.auth.basic('neo4j', 'wrong'));
    try { await bad.verifyConnectivity(); } catch (e) { refused = true; }
    await bad.close();
    if (!refused) fail(uri + ': a wrong password was accepted');
  } catch (e) {
    fail(uri + ': ' + e.message);
  } finally {
    await writer.close();
    await reader.close();
    await driver.close();
  }
}

for (const [n, uri] of uris.entries()) await check(uri, n);
for (const uri of refusedUris) {
  const driver = neo4j.driver(uri, neo4j.auth.basic('neo4j', password), { connectionTimeout: 5000 });
  let refused = false;
  try { await driver.verifyConnectivity(); } catch (e) { refused = true; }
  await driver.close();
  if (!refused) fail(uri + ': connected although it should be refused');
}
console.log('js driver: passed (' + uris.join(', ') + '; refused ' + refusedUris.join(', ') + ')');
