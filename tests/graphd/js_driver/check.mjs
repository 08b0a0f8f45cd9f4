// The official Neo4j JavaScript driver against velmora-graphd: authentication, parameterised
// writes and reads, and nodes, relationships, paths and date-times coming back as the driver's
// own types. Usage: node check.mjs <bolt uri> <password>
import neo4j from 'neo4j-driver';

const [uri, password] = process.argv.slice(2);
const driver = neo4j.driver(uri, neo4j.auth.basic('neo4j', password));
const session = driver.session();
const fail = (what) => { console.error('FAIL: ' + what); process.exit(1); };
try {
  await session.run(
    'CREATE (a:Finding {id: $a, statement: $s, confidence: $c})-[:SUPPORTS {weight: 2}]->(b:Hypothesis {id: $b})',
    { a: 'fnd_1', b: 'hyp_1', s: 'Bees dance', c: 0.75 });
  const read = await session.run(
    'MATCH p = (a:Finding {id: $a})-[r:SUPPORTS]->(b) RETURN a, r, b, p, datetime("2026-12-19T03:42:57Z") AS t',
    { a: 'fnd_1' });
  const row = read.records[0];
  if (!row) fail('no row');
  const a = row.get('a'), r = row.get('r'), p = row.get('p'), t = row.get('t');
  if (!a.labels.includes('Finding') || a.properties.statement !== 'Bees dance') fail('node: ' + JSON.stringify(a));
  if (r.type !== 'SUPPORTS' || neo4j.integer.toNumber(r.properties.weight) !== 2) fail('relationship');
  if (p.segments.length !== 1 || p.start.properties.id !== 'fnd_1') fail('path');
  if (!neo4j.isDateTime(t) || neo4j.integer.toNumber(t.year) !== 2026) fail('datetime: ' + String(t));
  let refused = false;
  const bad = neo4j.driver(uri, neo4j.auth.basic('neo4j', 'wrong'));
  try { await bad.verifyConnectivity(); } catch (e) { refused = true; }
  await bad.close();
  if (!refused) fail('a wrong password was accepted');
  console.log('js driver: passed');
} finally {
  await session.close();
  await driver.close();
}
