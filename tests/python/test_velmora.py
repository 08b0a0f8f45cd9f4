"""The Python face of the toolkit, as an agent program uses it."""

import asyncio
import atexit
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

# The run gets a HOME of its own before the toolkit is loaded: nothing in the user's real one (a
# global configuration with a Redis password, installed agents) may change what a test sees.
_HOME = tempfile.mkdtemp(prefix="velmora-pyface-home-")
os.environ["HOME"] = _HOME
atexit.register(shutil.rmtree, _HOME, True)

import velmora  # noqa: E402
from velmora.sdk.llm.backend import LLMBackend, LLMResponse
from velmora.sdk.structures.nodes import (Challenge, ChallengeSynthesis, Finding, Hypothesis, NodeStatus,
                                          NodeType, ResearchNode, Resolution)

BUILD_DIR = os.environ.get("VELMORA_BUILD_DIR", "")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class captured_stdout:
    """What the process writes on its standard output meanwhile, C++ lines included (as .text)."""

    def __enter__(self):
        sys.stdout.flush()
        self._file = tempfile.TemporaryFile()
        self._saved = os.dup(1)
        os.dup2(self._file.fileno(), 1)
        self.text = ""
        return self

    def __exit__(self, *exc):
        sys.stdout.flush()
        os.dup2(self._saved, 1)
        os.close(self._saved)
        self._file.seek(0)
        self.text = self._file.read().decode()
        self._file.close()
        return False


def wait_until(test, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if test():
            return True
        time.sleep(0.02)
    return test()


class Server:
    """A server program of this machine on a free loopback port, ended when the test is done."""

    def __init__(self, argv_for_port, env=None, ready=None):
        self.dir = tempfile.mkdtemp(prefix="velmora-pyface-")
        self.port = free_port()
        self.log = open(os.path.join(self.dir, "server.log"), "wb")
        self.proc = subprocess.Popen(argv_for_port(self.port, self.dir), stdout=self.log, stderr=self.log,
                                     env={**os.environ, **(env or {})}, start_new_session=True)
        if not wait_until(lambda: self.proc.poll() is None and ready(self.port), 15):
            self.stop()
            raise RuntimeError("server did not start")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


def redis_command(port, *args):
    """One command in the Redis protocol; the first reply line."""
    out = b"*%d\r\n" % len(args) + b"".join(b"$%d\r\n%s\r\n" % (len(a.encode()), a.encode()) for a in args)
    with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
        s.sendall(out)
        return s.recv(4096).split(b"\r\n")[0]


class ModuleTree(unittest.TestCase):
    def test_submodules_import_by_path(self):
        import velmora.core.events
        import velmora.platform.neo4j
        import velmora.sdk.storage.graph
        from velmora.sdk.structures.nodes import Finding as F
        self.assertIs(F, velmora.sdk.structures.nodes.Finding)
        self.assertIs(velmora.sdk.llm.backend.LLMBackend, LLMBackend)


class JsonValues(unittest.TestCase):
    def test_values_round_trip_in_order(self):
        value = {"z": 1, "a": [True, None, 2.5, "text", {"nested": [1, 2]}], "m": -7, "big": 2**63 + 1}
        finding = Finding("s", metadata=value)
        back = finding.metadata
        self.assertEqual(back, value)
        self.assertEqual(list(back), ["z", "a", "m", "big"])
        self.assertIs(back["a"][0], True)
        self.assertIsInstance(back["m"], int)
        self.assertIsInstance(back["a"][2], float)

    def test_value_json_cannot_hold_is_refused(self):
        for bad in ({1: "non-text key"}, {"x": object()}, {"x": {1, 2}}, {"x": 2**70}):
            with self.subTest(bad=bad), self.assertRaises(TypeError):
                Finding("s", metadata=bad)

    def test_values_nested_past_the_limit_or_in_themselves_are_refused(self):
        deep = 1
        for _ in range(300000):
            deep = [deep]
        looped = []
        looped.append(looped)
        for bad in (deep, {"x": looped}):
            with self.assertRaisesRegex(ValueError, "deeper than 512 levels"):
                Finding("s", metadata={"v": bad})
        fits = 1
        for _ in range(510):
            fits = {"k": fits}
        self.assertEqual(Finding("s", metadata={"v": fits}).metadata["v"], fits)

    def test_records_and_enums_become_their_stored_form(self):
        node = ResearchNode("q", node_type=NodeType.FINDING, metadata={"f": Finding("inner")})
        self.assertEqual(node.to_dict()["node_type"], "finding")
        self.assertEqual(node.metadata["f"]["statement"], "inner")


class Backend(unittest.TestCase):
    def test_mock_backend_replies(self):
        llm = LLMBackend.create("mock")
        self.assertEqual(llm.class_name, "MockLLMBackend")
        self.assertEqual(llm.provider, "mock")
        self.assertTrue(llm.is_available())
        reply = llm.generate("What is water?", system="be brief", max_tokens=50)
        self.assertIsInstance(reply, LLMResponse)
        self.assertTrue(reply.content)
        self.assertEqual(str(reply), reply.content)
        self.assertEqual(reply.provider, "mock")
        chat = llm.chat([{"role": "user", "content": "hi"}], temperature=0.1)
        self.assertTrue(chat.content)
        self.assertEqual(llm("hello"), llm.generate("hello").content)

    def test_bad_settings_and_options_are_refused(self):
        with self.assertRaises(TypeError):
            LLMBackend.create("mock", no_such_setting=1)
        with self.assertRaises(TypeError):
            LLMBackend.create("mock", temperature="hot")
        with self.assertRaises(TypeError):
            LLMBackend.create("mock").chat([{"role": "user", "content": "x"}], system="no")
        with self.assertRaises(Exception):
            LLMBackend.create("no-such-provider")

    def test_awaitable_generate_and_concurrent_calls(self):
        llm = LLMBackend.create("mock")

        async def main():
            return await asyncio.gather(llm.agenerate("a"), llm.achat([{"role": "user", "content": "b"}]))

        first, second = asyncio.run(main())
        self.assertTrue(first.content and second.content)


class EchoBackend(LLMBackend):
    """A package's own provider: replies with canned research text and counts its calls."""

    def __init__(self, reply="FINDING: Water expands when it freezes (confidence: 0.8)"):
        super().__init__("custom", model="echo-1")
        self.reply, self.prompts = reply, []

    def generate(self, prompt, system=None, max_tokens=None, temperature=None, **options):
        self.prompts.append(prompt)
        return LLMResponse(self.reply, self.model, self.provider)


class PythonBackend(unittest.TestCase):
    def test_a_python_backend_answers_every_call_form(self):
        llm = EchoBackend()
        self.assertEqual((llm.provider, llm.model, llm.class_name), ("custom", "echo-1", "EchoBackend"))
        self.assertTrue(llm.is_available())
        self.assertEqual(llm("q"), llm.reply)
        # chat and the awaitable forms fall back on the subclass's generate.
        self.assertEqual(llm.chat([{"role": "user", "content": "hi"}]).content, llm.reply)
        self.assertIn("User: hi", llm.prompts[-1])
        self.assertEqual(asyncio.run(llm.agenerate("a")).content, llm.reply)

    def test_a_python_backend_drives_orchestrators_and_the_handler(self):
        from velmora.orchestrators.loop import LoopOrchestrator
        from velmora.orchestrators.swarm import SwarmOrchestrator
        from velmora.ui.research_handler import ResearchEventHandler
        # Given inline: the toolkit keeps the Python object alive while it holds the backend.
        loop = LoopOrchestrator(EchoBackend(), max_iterations=1, store_to_neo4j=False)
        gc_collect()
        self.assertEqual(loop.run("Why does ice float?").iterations, 1)
        llm = EchoBackend()
        swarm = SwarmOrchestrator(llm, max_iterations=1, store_to_neo4j=False, on_event=lambda m, md: None)
        self.assertEqual(swarm.run("Why does ice float?").iterations, 1)
        self.assertGreater(len(llm.prompts), 0)
        handler = ResearchEventHandler(lambda options: options, llm_func=EchoBackend(), emit_to_redis=False,
                                       use_loaders=False, dedup_enabled=False)
        gc_collect()
        self.assertIsNotNone(handler)

    def test_a_reply_that_is_no_response_is_refused(self):
        class Wrong(EchoBackend):
            def generate(self, prompt, system=None, max_tokens=None, temperature=None, **options):
                return "plain text"

        with self.assertRaisesRegex(TypeError, "str is not an LLMResponse"):
            Wrong()("q")  # through the toolkit's own call


def gc_collect():
    import gc
    gc.collect()


class Records(unittest.TestCase):
    def test_records_built_from_python_get_the_default_ids(self):
        for record in (Finding("S"), Challenge("S"), Hypothesis("S"), ResearchNode("S"), ChallengeSynthesis("c")):
            with self.subTest(record=type(record).__name__):
                self.assertRegex(record.id, "^[0-9a-f]{12}$")
        self.assertEqual(Finding("S", id="kept").id, "kept")
        self.assertTrue(Finding.from_dict({"statement": "S"}).id.startswith("fnd_"))

    def test_an_unreadable_stamp_reads_as_absent(self):
        for cls, extra in ((Challenge, "resolved_at"), (Hypothesis, "validated_at"), (ResearchNode, "resolved_at")):
            with self.subTest(cls=cls.__name__):
                key = "content" if cls is ResearchNode else "statement"
                record = cls.from_dict({key: "s", "created_at": "yesterday", extra: "soon"})
                self.assertIsNone(getattr(record, extra))
                self.assertTrue(record.created_at)
        with self.assertRaises(ValueError):
            Finding.from_dict({"statement": "s", "created_at": "yesterday"})

    def test_kinds_and_statuses_are_names(self):
        self.assertEqual([t.value for t in NodeType][:2], ["root_question", "challenge"])
        self.assertIn(NodeStatus.BLOCKED, list(NodeStatus))
        self.assertEqual(NodeType("finding"), NodeType.FINDING)
        for member in (NodeType.FINDING, NodeStatus.OPEN):
            with self.subTest(member=member), self.assertRaises(TypeError):
                int(member)
        self.assertNotEqual(NodeType.FINDING, "finding")
        self.assertEqual(ResearchNode("q", node_type=NodeType.FINDING).to_dict()["node_type"], "finding")

    def test_finding_to_dict_and_back(self):
        f = Finding("Water boils at 100 C", confidence=0.85, tags=["physics"], source="book")
        d = f.to_dict()
        self.assertEqual(d["statement"], "Water boils at 100 C")
        self.assertEqual(d["confidence"], 0.85)
        self.assertEqual(d["tags"], ["physics"])
        self.assertTrue(d["id"])
        self.assertEqual(d["created_at"], f.created_at)
        self.assertEqual(str(f), "[85%] Water boils at 100 C")
        self.assertEqual(Finding.from_dict(d), f)
        f.confidence = 0.5
        self.assertEqual(f.to_dict()["confidence"], 0.5)

    def test_bad_fields_are_refused(self):
        with self.assertRaisesRegex(TypeError, "unexpected keyword argument 'colour'"):
            Finding("s", colour="red")
        with self.assertRaises(TypeError):
            Finding("s", confidence="high")
        with self.assertRaises(ValueError):
            ResearchNode("q", node_type="no-such-type")
        with self.assertRaises(ValueError):
            Finding("s").created_at = "not a time"

    def test_each_record_builds(self):
        self.assertEqual(Hypothesis("h", rationale="r").to_dict()["rationale"], "r")
        self.assertEqual(ChallengeSynthesis("c1", knowledge_gaps=["a", "b", "c"]).has_critical_gaps(), True)
        self.assertEqual(Resolution("c1", "answer", confidence=0.9).to_dict()["solution"], "answer")
        self.assertEqual(NodeStatus.from_value("resolved"), NodeStatus.RESOLVED)
        self.assertEqual(NodeType.ROOT_QUESTION.value, "root_question")

    def test_challenge_attempt_stamps_the_callers_dict(self):
        c = Challenge("Why?")
        attempt = {"confidence": 0.8, "answer": "because"}
        c.add_resolution_attempt(attempt)
        self.assertIn("timestamp", attempt)
        self.assertTrue(c.is_resolved())
        self.assertEqual(c.status, NodeStatus.RESOLVED)

    def test_node_shares_its_records(self):
        node = ResearchNode("q")
        f = Finding("f", confidence=0.9)
        node.add_finding(f)
        node.add_finding({"statement": "from a map"})
        self.assertIs(node.findings[0], f)
        f.statement = "changed"
        self.assertEqual(node.to_dict()["findings"][0]["statement"], "changed")
        self.assertEqual(len(node.findings), 2)
        with self.assertRaises(TypeError):
            node.add_finding({"statement": 5})
        self.assertEqual(len(node.findings), 2)


class Registration(unittest.TestCase):
    @unittest.skipUnless(BUILD_DIR, "VELMORA_BUILD_DIR is not set")
    def test_the_face_is_registered_for_every_home_of_the_interpreter(self):
        work = tempfile.mkdtemp(prefix="velmora-face-")
        try:
            venv = os.path.join(work, "venv")
            made = subprocess.run([sys.executable, "-m", "venv", "--without-pip", venv], capture_output=True)
            if made.returncode != 0:
                self.skipTest("no venv module: " + made.stderr.decode(errors="replace"))
            python = os.path.join(venv, "bin", "python")
            script = os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "install-python-face")
            clean = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
            done = subprocess.run(["bash", script, BUILD_DIR], env={**clean, "VELMORA_PYTHON": python},
                                  capture_output=True, text=True, timeout=60)
            self.assertEqual(done.returncode, 0, done.stderr)
            other_home = os.path.join(work, "home")
            os.mkdir(other_home)
            seen = subprocess.run([python, "-c", "import velmora; print(velmora.__file__)"], cwd="/",
                                  env={**clean, "HOME": other_home}, capture_output=True, text=True, timeout=60)
            self.assertEqual(seen.returncode, 0, seen.stderr)
            self.assertTrue(seen.stdout.startswith(os.path.realpath(os.path.join(BUILD_DIR, "python"))), seen.stdout)
        finally:
            shutil.rmtree(work, ignore_errors=True)


class Tree(unittest.TestCase):
    def setUp(self):
        from velmora.sdk.structures.tree import ResearchTree
        self.tree = ResearchTree()
        self.root = self.tree.create_node("root", NodeType.ROOT_QUESTION)
        self.a = self.tree.create_node("a", NodeType.CHALLENGE, self.root, priority=0.9, metadata={"k": 1})
        self.b = self.tree.create_node("b", parent=self.root)
        self.a1 = self.tree.create_node("a1", NodeType.FINDING, self.a)

    def names(self, nodes):
        return [n.content for n in nodes]

    def test_walks_and_queries(self):
        self.assertEqual(self.names(self.tree), ["root", "a", "a1", "b"])
        self.assertEqual(self.names(self.tree.depth_first()), ["root", "a", "a1", "b"])
        self.assertEqual(self.names(self.tree.breadth_first()), ["root", "a", "b", "a1"])
        self.assertEqual(self.names(self.tree.breadth_first(self.a)), ["a", "a1"])
        self.assertEqual(self.names(self.tree.get_siblings(self.a)), ["b"])
        self.assertEqual(self.names(self.tree.get_ancestors(self.a1)), ["a", "root"])
        self.assertEqual(self.names(self.tree.get_descendants(self.root)), ["a", "b", "a1"])
        found = self.tree.find_nodes(lambda node: node.priority > 0.5)
        self.assertEqual(self.names(found), ["a"])
        self.assertIs(found[0], self.a)
        self.assertEqual((self.a.priority, self.a.metadata, self.a1.depth), (0.9, {"k": 1}, 2))

    def test_resolution_blocking_and_clear(self):
        self.a1.resolve()
        self.assertTrue(self.tree.check_parent_resolution(self.a1))
        self.assertEqual(self.a.status, NodeStatus.RESOLVED)
        self.b.block("waiting")
        self.assertEqual(self.names(self.tree.get_blocked_nodes()), ["b"])
        self.tree.clear()
        self.assertEqual((len(self.tree), self.tree.get_root()), (0, None))

    def test_fields_the_tree_sets_are_refused(self):
        for field in ("depth", "parent_id", "colour"):
            with self.subTest(field=field), self.assertRaises((ValueError, TypeError)):
                self.tree.create_node("x", **{field: 1 if field == "depth" else "p"})
        self.assertEqual(len(self.tree), 4)


class Events(unittest.TestCase):
    def test_event_system_without_redis_drops_quietly(self):
        from velmora.core.events import EventSystem
        system = EventSystem("127.0.0.1", free_port(), connect_timeout=0.2)
        self.assertFalse(system.redis_available())
        system.emit("nothing listens", type="info", count=1)
        self.assertEqual(system.get_recent("default"), [])

    @unittest.skipUnless(shutil.which("redis-server"), "redis-server is not installed")
    def test_event_system_records_events(self):
        from velmora.core.events import EventSystem
        redis = Server(lambda port, d: ["redis-server", "--port", str(port), "--bind", "127.0.0.1", "--save", "",
                                        "--appendonly", "no", "--dir", d], ready=port_open)
        try:
            system = EventSystem("127.0.0.1", redis.port)
            self.assertTrue(system.redis_available())
            system.emit("found it", type="discovery", workspace="pyws", detail={"n": 1})
            self.assertTrue(system.flush(5.0))
            recent = system.get_recent("pyws")
            self.assertEqual(recent[-1]["message"], "found it")
            self.assertEqual(recent[-1]["detail"], {"n": 1})
            self.assertEqual(system.get_stats("pyws")["total_events"], 1)
            del system
        finally:
            redis.stop()


def graphd_binary():
    path = os.path.join(BUILD_DIR, "bin", "velmora-graphd")
    return path if BUILD_DIR and os.access(path, os.X_OK) else None


@unittest.skipUnless(graphd_binary(), "velmora-graphd has not been built")
class Graph(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        from velmora.platform.neo4j import Driver
        cls.user, cls.password = "neo4j", "pyface-secret"

        def ready(port):
            if not port_open(port):
                return False
            try:
                Driver(f"bolt://127.0.0.1:{port}", (cls.user, cls.password)).verify_connectivity()
                return True
            except Exception:
                return False

        cls.server = Server(lambda port, d: [graphd_binary(), "serve", "--data", os.path.join(d, "data"),
                                             "--port", str(port), "--listen", "127.0.0.1"],
                            env={"VELMORA_GRAPHD_USER": cls.user, "VELMORA_GRAPHD_PASSWORD": cls.password},
                            ready=ready)
        cls.uri = f"bolt://127.0.0.1:{cls.server.port}"

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def driver(self):
        from velmora.platform.neo4j import Driver, basic_auth
        return Driver(self.uri, basic_auth(self.user, self.password))

    def test_session_rows_are_dicts(self):
        with self.driver() as driver, driver.session() as session:
            session.run("CREATE (:Thing {name: $name, n: $n, tags: $tags})", {"name": "a", "n": 1, "tags": ["x"]})
            session.run("CREATE (:Thing {name: $name, n: $n, tags: []})", name="b", n=2).consume()
            rows = session.run("MATCH (t:Thing) RETURN t.name AS name, t.n AS n, t.tags AS tags ORDER BY n").data()
            self.assertEqual(rows, [{"name": "a", "n": 1, "tags": ["x"]}, {"name": "b", "n": 2, "tags": []}])
            self.assertEqual([r["name"] for r in session.run("MATCH (t:Thing) RETURN t.name AS name ORDER BY name")],
                             ["a", "b"])
            self.assertIsNone(session.run("MATCH (t:Thing {name: 'none'}) RETURN t").single())

    def test_bad_query_and_bad_login_raise(self):
        from velmora.platform.neo4j import Driver
        with self.driver() as driver, driver.session() as session:
            with self.assertRaises(Exception):
                session.run("THIS IS NOT CYPHER").consume()
        with self.assertRaises(Exception):
            Driver(self.uri, (self.user, "wrong")).verify_connectivity()
        with self.assertRaises(ValueError):
            Driver("http://127.0.0.1:1", (self.user, self.password))

    def test_graph_storage_stores_and_reads_findings(self):
        from velmora.sdk.storage.graph import GraphStorage, load_investigation_state, store_investigation
        driver = self.driver()
        storage_driver = self.driver()
        self.assertTrue(store_investigation(driver, "inv-py", "Why?", workspace="ws"))
        storage = GraphStorage(driver, "inv-py")
        del driver  # the storage keeps it alive
        strong = Finding("strong", confidence=0.9)
        self.assertTrue(storage.store_finding(strong))
        self.assertTrue(storage.store_finding(Finding("weak", confidence=0.2)))
        found = storage.get_findings(min_confidence=0.5)
        self.assertEqual([f.statement for f in found], ["strong"])
        self.assertEqual(found[0].id, strong.id)
        self.assertEqual(storage.get_statistics()["findings"], 2)
        state = load_investigation_state(storage_driver, "inv-py")
        self.assertEqual((state["research_question"], state["workspace"]), ("Why?", "ws"))
        self.assertEqual([f.statement for f in state["findings"]], ["strong", "weak"])
        self.assertIsNone(load_investigation_state(storage_driver, "no-such-investigation"))


    def test_the_run_recorder_answers_a_value_that_is_no_record_and_reports_the_end(self):
        from velmora.sdk.storage.graph import store_investigation
        from velmora.ui.run_recorder import create_research_handler
        driver = self.driver()
        self.assertTrue(store_investigation(driver, "inv-save", "Why?", workspace="ws"))
        handler = create_research_handler(driver=driver, investigation_id="inv-save", workspace="ws",
                                          emit_to_redis=False, use_loaders=False, dedup_enabled=False)
        with captured_stdout() as out:
            results = [handler.save(value) for value in ({"statement": "x"}, "text", None)]
            self.assertTrue(handler.mark_completed(True))
        self.assertEqual(results, [False, False, False])
        for name in ("dict", "str", "NoneType"):
            self.assertIn(f"Unknown item type: {name}\n", out.text)
        self.assertEqual(handler.get_stats()["errors"], 0)
        ghost = create_research_handler(driver=driver, investigation_id="no-such-investigation", workspace="ws",
                                        emit_to_redis=False, use_loaders=False, dedup_enabled=False)
        with captured_stdout():
            self.assertFalse(ghost.mark_completed(True))


class Agents(unittest.TestCase):
    def setUp(self):
        import velmora.core.agents as agents
        self.agents = agents
        self.events = []
        agents.set_event_publisher(lambda message, fields: self.events.append((message, fields)))

    def tearDown(self):
        self.agents.set_event_publisher(None)

    def make_agent_class(self):
        class ProbeAgent(self.agents.VelmoraAgent):
            def __init__(self):
                super().__init__()
                self.switched = []

            def switch_investigation(self, investigation_id, research_question):
                self.switched.append((investigation_id, research_question, threading.get_ident()))
                self.investigation_id = investigation_id
                self.research_question = research_question

        return ProbeAgent

    def test_subclass_reports_and_emits(self):
        agent = self.make_agent_class()()
        self.assertEqual(agent.class_name(), "ProbeAgent")
        self.assertEqual(agent.info()["class"], "ProbeAgent")
        self.assertNotIn("neo4j_pass", agent.info())
        agent.workspace = "pyws"
        agent.emit("hello", type="discovery", finding=Finding("f"))
        message, fields = self.events[-1]
        self.assertEqual(message, "hello")
        self.assertEqual(list(fields)[:3], ["agent", "workspace", "investigation_id"])
        self.assertEqual(fields["agent"], "ProbeAgent")
        self.assertEqual(fields["workspace"], "pyws")
        self.assertEqual(fields["finding"]["statement"], "f")
        with self.assertRaises(ValueError):
            agent.emit("x", agent="someone else")

    def test_base_operation_left_out_is_refused(self):
        class Bare(self.agents.VelmoraAgent):
            pass

        class Deferring(self.agents.VelmoraAgent):
            def switch_investigation(self, investigation_id, research_question):
                super().switch_investigation(investigation_id, research_question)

        for cls in (self.agents.VelmoraAgent, Bare):
            with self.subTest(cls=cls.__name__), self.assertRaisesRegex(TypeError, "switch_investigation"):
                cls()
        with self.assertRaisesRegex(NotImplementedError, "^Deferring must implement switch_investigation"):
            Deferring().switch_investigation("a", "b")

    def test_typed_bases_require_their_interfaces(self):
        from velmora.core.interfaces import IAnalyzable, IMergeable, IQueryable, IResearchable
        operations = {"query": lambda self, cypher: [], "schema": lambda self: {"nodes": [], "relationships": []},
                      "research": lambda self, question: {"findings": []}, "validate": lambda self, finding: 0.5,
                      "analyze": lambda self, data: {"insights": []}, "summarize": lambda self: "",
                      "merge": lambda self, sources: {"merged": {}}, "resolve_conflicts": lambda self, c: {},
                      "switch_investigation": lambda self, i, q: None}
        table = [
            ("KnowledgeAgent", ["query", "schema"], [IQueryable]),
            ("ResearchAgent", ["research", "validate", "query", "schema"], [IResearchable, IQueryable]),
            ("AnalyzerAgent", ["analyze", "summarize", "query", "schema"], [IAnalyzable, IQueryable]),
            ("MergerAgent", ["merge", "resolve_conflicts", "query", "schema"], [IMergeable, IQueryable]),
            ("OrchestratorAgent", ["research", "validate", "analyze", "summarize", "query", "schema"],
             [IResearchable, IAnalyzable, IQueryable]),
        ]
        for name, required, interfaces in table:
            base = getattr(self.agents, name)
            with self.subTest(base=name):
                self.assertIs(getattr(velmora, name), base)
                with self.assertRaises(TypeError):
                    base()
                for left_out in required + ["switch_investigation"]:
                    body = {op: operations[op] for op in required + ["switch_investigation"] if op != left_out}
                    with self.assertRaisesRegex(TypeError, left_out):
                        type("Partial", (base,), body)()
                agent = type("Full" + name, (base,), {op: operations[op] for op in required +
                                                      ["switch_investigation"]})()
                for interface in (IQueryable, IResearchable, IMergeable, IAnalyzable):
                    self.assertEqual(isinstance(agent, interface), interface in interfaces, interface.__name__)
                self.assertIsInstance(agent, self.agents.VelmoraAgent)
                agent.emit("hello", type="system")
                self.assertEqual(self.events[-1][1]["agent"], "Full" + name)
                self.assertEqual(list(self.events[-1][1])[:3], ["agent", "workspace", "investigation_id"])

    def test_agent_kinds_check_what_a_class_provides(self):
        from velmora.core.interfaces import IMergeable, IQueryable, IResearchable
        from velmora.types.agent_kinds import AGENT_TYPE_INTERFACES, AgentType, get_required_interfaces
        from velmora.types.verifier import InterfaceVerifier
        self.assertEqual(get_required_interfaces(AgentType.RESEARCHER), [IQueryable, IResearchable, IMergeable])
        self.assertIs(get_required_interfaces(AgentType.ANALYZER), AGENT_TYPE_INTERFACES[AgentType.ANALYZER])
        for not_a_kind in ("researcher", "RESEARCHER", None):
            self.assertEqual(get_required_interfaces(not_a_kind), [])
        self.assertEqual(AgentType("knowledge_base"), AgentType.KNOWLEDGE_BASE)
        for bad in ("Knowledge_base", "knowledge-base", "KNOWLEDGE_BASE"):
            with self.subTest(bad=bad), self.assertRaises(ValueError):
                AgentType(bad)
        self.assertNotEqual(AgentType.CUSTOM, "custom")

        class Researcher(self.agents.ResearchAgent):
            def research(self, question): return {"findings": []}
            def validate(self, finding): return 0.5
            def query(self, cypher): return []
            def schema(self): return {}
            def switch_investigation(self, i, q): pass

        class FullResearcher(Researcher, IMergeable):
            def merge(self, sources): return {"merged": {}}
            def resolve_conflicts(self, conflicts): return {"resolved": []}

        verifier = InterfaceVerifier()
        # The researcher kind asks more than its typed base gives: the check says what is missing.
        self.assertEqual(verifier.missing_class_operations(Researcher, AgentType.RESEARCHER),
                         ["IMergeable.merge", "IMergeable.resolve_conflicts"])
        self.assertTrue(verifier.verify_class(Researcher(), AgentType.KNOWLEDGE_BASE))
        self.assertTrue(verifier.verify_class(FullResearcher, AgentType.RESEARCHER))
        self.assertEqual(verifier.missing_class_operations(self.agents.AnalyzerAgent, AgentType.ANALYZER),
                         ["IQueryable.query", "IQueryable.schema", "IResearchable.research",
                          "IResearchable.validate"])

        package = tempfile.mkdtemp(prefix="velmora-package-")
        try:
            with open(os.path.join(package, "agent.yaml"), "w") as f:
                f.write("name: probe\ntype: knowledge_base\n")
            with open(os.path.join(package, "Agent.py"), "w") as f:
                f.write("class A:\n    def query(self, cypher):\n        return []\n")
            self.assertFalse(verifier.verify_at_install(package, AgentType.KNOWLEDGE_BASE))
            self.assertEqual(verifier.missing_operations(package, AgentType.KNOWLEDGE_BASE), ["IQueryable.schema"])
            self.assertTrue(verifier.verify_at_install(package, AgentType.CUSTOM))
        finally:
            shutil.rmtree(package)

    def test_program_exits_cleanly_with_a_listener_running(self):
        # An agent program commonly ends with its agent still listening.
        script = (
            "import os\n"
            "import velmora.core.agents as agents\n"
            "class Agent(agents.VelmoraAgent):\n"
            "    def switch_investigation(self, i, q): pass\n"
            "    def emit(self, message, **fields): print('event', message, flush=True)\n"
            "agent = Agent()\n"
            "agent.start_control_listener()\n"
            "print('started', flush=True)\n")
        env = {**os.environ, "REDIS_HOST": "127.0.0.1", "REDIS_PORT": str(free_port())}
        done = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("started", done.stdout)

    @unittest.skipUnless(shutil.which("redis-server"), "redis-server is not installed")
    def test_control_listener_calls_python_from_its_thread(self):
        redis = Server(lambda port, d: ["redis-server", "--port", str(port), "--bind", "127.0.0.1", "--save", "",
                                        "--appendonly", "no", "--dir", d], ready=port_open)
        saved = {k: os.environ.get(k) for k in ("REDIS_HOST", "REDIS_PORT", "VELMORA_WORKSPACE")}
        try:
            os.environ.update(REDIS_HOST="127.0.0.1", REDIS_PORT=str(redis.port), VELMORA_WORKSPACE="pyws")
            agent = self.make_agent_class()()
            # The names an agent package written with threading in mind uses.
            self.assertIsNone(agent._control_listener_thread)
            self.assertFalse(agent._should_stop.is_set())
            self.assertFalse(agent._should_stop.wait(0.05))
            own_stop = self.make_agent_class()()
            own_stop._should_stop.set()
            self.assertTrue(own_stop.should_stop)
            agent.start_control_listener()
            self.assertTrue(agent._control_listener_thread.is_alive())
            command = '{"type": "investigation_change", "investigation_id": "inv-2", "research_question": "Q2"}'
            # Published until the listener has subscribed and taken it.
            self.assertTrue(wait_until(lambda: agent.switched or
                                       (redis_command(redis.port, "PUBLISH", "control:pyws", command) and False)))
            self.assertEqual(agent.switched[0][:2], ("inv-2", "Q2"))
            self.assertNotEqual(agent.switched[0][2], threading.get_ident())
            self.assertEqual(agent.investigation_id, "inv-2")
            redis_command(redis.port, "PUBLISH", "control:pyws", '{"type": "stop"}')
            self.assertTrue(agent._should_stop.wait(10))
            self.assertTrue(agent.should_stop)
            agent.stop()
            self.assertFalse(agent.control_listener_alive())
            agent._control_listener_thread.join(5)
            self.assertFalse(agent._control_listener_thread.is_alive())
        finally:
            for k, v in saved.items():
                if v is None:
                    os.environ.pop(k, None)
                else:
                    os.environ[k] = v
            redis.stop()


class ResearchHandler(unittest.TestCase):
    def test_events_reach_a_python_recorder_with_the_same_records(self):
        from velmora.ui.research_handler import ResearchEventHandler

        class Recorder:
            def __init__(self, options):
                self.options, self.events, self.saved = options, [], []
                self.saved_count, self.skipped_count = 0, 0

            def on_event(self, message, metadata):
                self.events.append((message, metadata))

            def save_finding(self, finding):
                if self.options.finding_filter and not self.options.finding_filter(finding):
                    self.skipped_count += 1
                    return False
                self.saved.append(finding)
                self.saved_count += 1
                return True

            def save(self, item):
                if not isinstance(item, Finding):
                    self.saved.append(item)
                    return False
                return self.save_finding(item)

            def mark_completed(self, success):
                self.events.append(("completed", success))

            def get_stats(self):
                return {"saved": self.saved_count}

        recorders = []

        def make_recorder(options):
            recorders.append(Recorder(options))
            return recorders[-1]

        handler = ResearchEventHandler(make_recorder, investigation_id="inv-1", workspace="pyws",
                                       emit_to_redis=False, use_loaders=False, dedup_enabled=False,
                                       finding_filter=lambda f: f.confidence >= 0.5)
        recorder = recorders[0]
        self.assertEqual(recorder.options.investigation_id, "inv-1")
        self.assertEqual(recorder.options.workspace, "pyws")
        strong = Finding("strong", confidence=0.9)
        handler.on_event("Found", {"type": "finding", "finding": strong, "iteration": 1})
        self.assertIs(recorder.events[0][1]["finding"], strong)
        self.assertEqual(recorder.events[0][1]["iteration"], 1)
        self.assertTrue(handler.save_finding(strong))
        self.assertFalse(handler.save(Finding("weak", confidence=0.1)))
        self.assertEqual((handler.saved_count, handler.skipped_count), (1, 1))
        self.assertEqual(handler.get_stats(), {"saved": 1})
        self.assertTrue(handler.mark_completed(True))  # a recorder that answers nothing wrote it
        self.assertEqual(recorder.events[-1], ("completed", True))
        # A value that is no record reaches a Python recorder as its type's name.
        self.assertFalse(handler.save({"statement": "x"}))
        self.assertEqual(recorder.saved[-1], "dict")


class Orchestrators(unittest.TestCase):
    def test_loop_run_with_mock_backend_reports_events(self):
        from velmora.orchestrators.base import OrchestratorConfig, OrchestratorResult
        from velmora.orchestrators.loop import LoopOrchestrator
        events = []
        llm = LLMBackend.create("mock")
        orchestrator = LoopOrchestrator(llm, OrchestratorConfig(max_iterations=1, store_to_neo4j=False),
                                        on_event=lambda message, metadata: events.append(metadata.get("type")))
        result = orchestrator.run("Why is the sky blue?")
        self.assertIsInstance(result, OrchestratorResult)
        self.assertEqual(result.goal, "Why is the sky blue?")
        self.assertEqual(result.iterations, 1)
        self.assertGreater(len(events), 0)
        self.assertIsNotNone(result.tree.get_root())

    def test_callback_errors_reach_the_caller(self):
        from velmora.orchestrators.loop import LoopOrchestrator

        def fail(message, metadata):
            raise KeyError("from the callback")

        orchestrator = LoopOrchestrator(LLMBackend.create("mock"), max_iterations=1, store_to_neo4j=False,
                                        on_event=fail)
        with self.assertRaises(KeyError):
            orchestrator.run("goal")

    def test_pipeline_of_python_steps(self):
        from velmora.orchestrators.pipeline import PipelineOrchestrator
        seen = []

        def shout(text, context):
            seen.append(context.global_goal)
            return text.upper()

        pipeline = PipelineOrchestrator(LLMBackend.create("mock"), [("shout", shout)], store_to_neo4j=False)
        pipeline.add_step("list", lambda text, context: [Finding(text)])
        result = pipeline.run("goal text")
        self.assertEqual(seen, ["goal text"])
        self.assertEqual(pipeline.step_names, ["shout", "list"])
        self.assertEqual(result.metadata["step_results"]["shout"], "GOAL TEXT")
        self.assertEqual(result.metadata["step_results"]["list"][0]["statement"], "GOAL TEXT")


if __name__ == "__main__":
    unittest.main()
