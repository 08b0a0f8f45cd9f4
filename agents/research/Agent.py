#!/usr/bin/env python3
"""The reference research agent: one swarm run on the investigation's research question.

It takes its context from the agent environment that `velmora research` sets, answers the
`stop` control message, stores what the run finds in the workspace graph and publishes the run's
events, and exits 0 when the run ends.
"""

import os
import sys

from velmora.core.agents import ResearchAgent
from velmora.core.interfaces import IMergeable
from velmora.orchestrators.base import OrchestratorConfig
from velmora.orchestrators.swarm import SwarmOrchestrator
from velmora.platform.neo4j import Driver, basic_auth
from velmora.sdk.llm.backend import LLMBackend

from velmora.ui.run_recorder import create_research_handler


class RunStopped(Exception):
    """A `stop` control message arrived: the run ends at its next event."""


class SwarmResearchAgent(ResearchAgent, IMergeable):
    """Runs the swarm orchestrator over the question of its investigation.

    A researcher package must also merge (its kind asks for IMergeable beside the research base's
    interfaces): merging keeps each statement once, at its highest confidence.
    """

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

    def run_research(self, question):
        backend = LLMBackend.create(provider=os.environ.get("LLM_PROVIDER") or "mock")
        handler = create_research_handler(driver=self.driver, investigation_id=self.investigation_id,
                                          workspace=self.workspace)
        self.handler = handler
        def on_event(message, metadata):
            handler.on_event(message, metadata)
            # The control listener only raises the flag; the run itself stops here.
            if self.should_stop:
                raise RunStopped()

        orchestrator = SwarmOrchestrator(
            backend, OrchestratorConfig(), on_event=on_event, driver=self.driver,
            investigation_id=self.investigation_id,
            max_iterations=int(os.environ.get("VELMORA_MAX_ITERATIONS", "3")))
        try:
            result = orchestrator.run(question)
        except RunStopped:
            raise
        except Exception:
            handler.mark_completed(False)
            raise
        # A run that reached its end, by the quality threshold or by its iteration limit, is
        # complete; only one that broke off is marked failed.
        handler.mark_completed(True)
        # Records the duplicate guard kept out of the graph (none when duplicate detection is off).
        dedup = handler.get_dedup_stats() or {}
        return {"success": bool(result.success), "iterations": int(result.iterations),
                "quality_score": float(result.quality_score),
                "duplicates_skipped": int(dedup.get("duplicates_found", 0))}

    def main(self):
        self.driver = Driver(self.neo4j_url, basic_auth(self.neo4j_user, self.neo4j_pass))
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
                                         "duplicates_skipped": outcome.get("duplicates_skipped", 0)})
            print(f"Research finished after {outcome.get('iterations', 0)} iteration(s), "
                  f"{outcome.get('duplicates_skipped', 0)} duplicate(s) skipped", flush=True)
        finally:
            self.stop()
            self.driver.close()
        return 0


if __name__ == "__main__":
    sys.exit(SwarmResearchAgent().main())
