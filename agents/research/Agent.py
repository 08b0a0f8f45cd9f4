#!/usr/bin/env python3
"""The reference research agent: one swarm run on the investigation's research question.

It takes its context from the agent environment that `velmora research` sets, goes on with its
investigation from where the graph says it stands, answers the `stop` control message, stores what
the run finds in the workspace graph and publishes the run's events, and exits 0 when the run
ends with its end recorded (1 when it failed).

The workspace's .env chooses the model: LLM_PROVIDER (mock when unset), LLM_API_BASE (another
address for the provider), VELMORA_MAX_ITERATIONS (iterations per run, 3).
"""

import os
import sys
import time

from velmora.core.agents import ResearchAgent
from velmora.core.interfaces import IMergeable
from velmora.orchestrators.base import OrchestratorConfig
from velmora.orchestrators.swarm import SwarmOrchestrator
from velmora.platform.neo4j import Driver, basic_auth
from velmora.sdk.llm.backend import LLMBackend
from velmora.sdk.storage.graph import load_investigation_state
from velmora.sdk.structures.context import ResearchContext

from velmora.ui.run_recorder import create_research_handler


class RunStopped(Exception):
    """A `stop` control message arrived: the run ends at its next event."""


def failure_reason(tally, stats, lost, investigation_id):
    """Why a run that reached its end failed, or None when it did its work.

    It failed when no model call succeeded (nothing it holds came from the model), when none of
    its records could be stored, or when the graph answered without its investigation (its
    progress and end were then recorded nowhere).
    """
    if tally.get("failed", 0) > 0 and tally.get("succeeded", 0) == 0:
        return (f"no model call succeeded ({tally['failed']} failed); "
                f"the last error: {tally.get('last_error') or 'unknown'}")
    if lost:
        return f"none of its {lost} record(s) could be stored in the graph"
    if stats.get("investigation_missing"):
        return f"its investigation {investigation_id} could not be stored in the graph"
    return None


class SwarmResearchAgent(ResearchAgent, IMergeable):
    """Runs the swarm orchestrator over the question of its investigation.

    A researcher package must also merge (its kind asks for IMergeable beside the research base's
    interfaces): merging keeps each statement once, at its highest confidence.
    """

    # Set once the graph was waited for and never answered.
    graph_gone = False

    def query(self, cypher):
        with self.driver.session() as session:
            return [record.data() for record in session.run(cypher)]

    def schema(self):
        return {"nodes": ["Investigation", "Finding", "Hypothesis", "Challenge", "ResearchNode"]}

    def research(self, question):
        return self.run_research(question)

    def validate(self, finding):
        return float(finding.get("confidence", 0.5))

    def merge(self, sources):
        best = {}
        for source in sources:
            for finding in source.get("findings", []):
                statement = finding.get("statement", "")
                if statement not in best or finding.get("confidence", 0) > best[statement].get("confidence", 0):
                    best[statement] = finding
        return {"merged": {"findings": list(best.values())}}

    def resolve_conflicts(self, conflicts):
        return {"resolved": [max(c.get("candidates", [{}]), key=lambda f: f.get("confidence", 0))
                             for c in conflicts]}

    def switch_investigation(self, investigation_id, research_question):
        # A run stores as it goes, so there is nothing to save; the next run takes the new
        # investigation and question from here.
        self.investigation_id = investigation_id
        self.research_question = research_question
        self.emit(f"Switched to investigation {investigation_id}", type="system")

    def make_backend(self):
        """The model backend the workspace names; LLM_API_BASE points a provider elsewhere."""
        settings = {"api_base": os.environ["LLM_API_BASE"]} if os.environ.get("LLM_API_BASE") else {}
        return LLMBackend.create(provider=os.environ.get("LLM_PROVIDER") or "mock", **settings)

    def resume_context(self, question, handler):
        """The context a run continues from: the investigation's stored records and iteration.

        A new investigation holds none, and its run starts at iteration 1. The recorder learns the
        stored records, so that none of them is stored again.
        """
        context = ResearchContext(question)
        state = load_investigation_state(self.driver, self.investigation_id)
        if not state:
            return context
        context.iteration = int(state.get("current_iteration") or 0)
        context.findings_buffer = list(state["findings"])
        context.challenges_buffer = list(state["challenges"])
        context.hypotheses_buffer = list(state["hypotheses"])
        handler.restore_state(findings=context.findings_buffer, challenges=context.challenges_buffer,
                              hypotheses=context.hypotheses_buffer, iteration=context.iteration)
        if context.iteration or context.findings_buffer or context.challenges_buffer or context.hypotheses_buffer:
            print(f"Resuming after iteration {context.iteration} with {len(context.findings_buffer)} finding(s), "
                  f"{len(context.challenges_buffer)} challenge(s) and {len(context.hypotheses_buffer)} "
                  "hypothesis(es)", flush=True)
        return context

    def run_research(self, question):
        handler = create_research_handler(driver=self.driver, investigation_id=self.investigation_id,
                                          workspace=self.workspace)
        self.handler = handler
        try:
            backend = self.make_backend()
        except Exception as error:
            # The run cannot start: its investigation says so instead of staying in progress.
            reason = f"the model backend could not be made: {error}"
            return self.finish(handler, {"success": False, "failed": True, "reason": reason, "iterations": 0})

        def on_event(message, metadata):
            handler.on_event(message, metadata)
            # The control listener only raises the flag; the run itself stops here.
            if self.should_stop:
                raise RunStopped()

        context = self.resume_context(question, handler)
        # The iteration limit is this run's share, counted on from where the investigation stands.
        orchestrator = SwarmOrchestrator(
            backend, OrchestratorConfig(), on_event=on_event, driver=self.driver,
            investigation_id=self.investigation_id,
            max_iterations=context.iteration + int(os.environ.get("VELMORA_MAX_ITERATIONS", "3")))
        try:
            result = orchestrator.run(question, context=context)
        except RunStopped:
            raise
        except Exception:
            handler.mark_completed(False)
            raise
        stats = handler.get_stats() or {}
        # Records the graph refused or never answered for (a server that died or froze).
        not_stored = int(stats.get("errors", 0))
        stored = int(stats.get("records_stored", 0))
        # A run that reached its end, by the quality threshold or by its iteration limit, is
        # complete unless failure_reason finds otherwise. One that could store none of its records
        # tells the graph so once it answers again.
        lost_all = not_stored > 0 and stored == 0
        if lost_all:
            print(f"{not_stored} record(s) were not stored; waiting for the graph to mark the run failed",
                  flush=True)
            self.graph_gone = not self.wait_for_graph()
        reason = failure_reason(backend.call_tally(), stats, not_stored if lost_all else 0, self.investigation_id)
        return self.finish(handler, {"success": bool(result.success) and reason is None, "failed": reason is not None,
                                     "reason": reason, "iterations": int(result.iterations),
                                     "quality_score": float(result.quality_score), "stored": stored,
                                     "not_stored": not_stored})

    def finish(self, handler, outcome):
        """Records the run's end in the graph, waiting for the graph when it does not answer.

        An end the graph never recorded leaves the investigation in progress: such a run failed,
        whatever it found.
        """
        if not handler.mark_completed(not outcome["failed"]):
            # A graph already waited for in vain is not waited for twice.
            answered = False
            if not self.graph_gone:
                print("The graph did not record the end of the run; waiting for it", flush=True)
                answered = self.wait_for_graph()
            if not (answered and handler.mark_completed(not outcome["failed"])):
                outcome = dict(outcome, success=False, failed=True,
                               reason=outcome.get("reason") or "its end could not be recorded in the graph")
        stats = handler.get_stats() or {}
        # Distinct records the duplicate guard kept out; none when nothing looked for duplicates.
        outcome["duplicates_skipped"] = int(stats.get("records_kept_out", 0))
        outcome["duplicate_detection_off"] = stats.get("duplicate_detection_off")
        return outcome

    def wait_for_graph(self):
        """Waits until the graph answers, at most VELMORA_GRAPH_WAIT seconds (600)."""
        deadline = time.monotonic() + float(os.environ.get("VELMORA_GRAPH_WAIT", "600"))
        while True:
            try:
                self.driver.verify_connectivity()
                return True
            except Exception:
                if time.monotonic() >= deadline or self.should_stop:
                    return False
                time.sleep(1)

    def main(self):
        # Every graph call has a time-out: a graph server that froze is reported, not waited on.
        self.driver = Driver(self.neo4j_url, basic_auth(self.neo4j_user, self.neo4j_pass),
                             timeout=float(os.environ.get("VELMORA_GRAPH_TIMEOUT", "60")))
        self.start_control_listener()
        try:
            self.emit("agent_started", {"question": self.research_question})
            try:
                outcome = self.run_research(self.research_question)
            except RunStopped:
                self.emit("agent_stopped", {"reason": "stop control message"})
                self.handler.mark_paused()
                print("Research stopped by a stop control message", flush=True)
                return 0
            self.emit("agent_finished", {"success": bool(outcome.get("success")),
                                         "iterations": outcome.get("iterations", 0),
                                         "stored": outcome.get("stored", 0),
                                         "not_stored": outcome.get("not_stored", 0),
                                         "duplicates_skipped": outcome.get("duplicates_skipped", 0)})
            not_stored = outcome.get("not_stored", 0)
            if outcome.get("failed"):
                print(f"Research failed: {outcome.get('reason')}", flush=True)
                return 1
            off = outcome.get("duplicate_detection_off")
            duplicates = (f"duplicate detection off ({off})" if off
                          else f"{outcome.get('duplicates_skipped', 0)} duplicate(s) skipped")
            print(f"Research finished after {outcome.get('iterations', 0)} iteration(s), {duplicates}"
                  + (f", {not_stored} record(s) not stored" if not_stored else ""), flush=True)
        finally:
            self.stop()
            self.driver.close()
        return 0


if __name__ == "__main__":
    sys.exit(SwarmResearchAgent().main())
