// The starter programs that `velmora agent init` writes. They are programs for the agent-package
// interpreter, run with the workspace directory as their working directory.
#include "velmora/commands/agent.h"

namespace velmora::commands::agent {

std::string create_basic_agent_code() {
  return R"PY(#!/usr/bin/env python3
"""Basic agent template"""

import asyncio
import os

import yaml


class Agent:
    def __init__(self, config):
        self.config = config
        self.name = config["name"]
        self.port = int(os.environ.get("AGENT_PORT") or config.get("port") or 8000)

    async def run(self):
        print(f"Agent {self.name} starting on port {self.port}...", flush=True)
        while True:
            await asyncio.sleep(60)
            print(f"Agent {self.name} is running...", flush=True)


if __name__ == "__main__":
    with open("velmora.yaml") as f:
        config = yaml.safe_load(f)
    asyncio.run(Agent(config).run())
)PY";
}

std::string create_analyzer_agent_code() {
  return R"PY(#!/usr/bin/env python3
"""Analyzer agent for processing and analyzing data"""

import asyncio
import os

import yaml


class AnalyzerAgent:
    def __init__(self, config):
        self.config = config
        self.name = config["name"]
        self.port = int(os.environ.get("AGENT_PORT") or config.get("port") or 8000)

    async def analyze(self, data):
        """Analyze incoming data"""
        # Add analysis logic here
        return {"status": "analyzed", "data": data}

    async def run(self):
        print(f"Analyzer {self.name} starting on port {self.port}...", flush=True)
        while True:
            # Add analysis loop here
            await asyncio.sleep(30)


if __name__ == "__main__":
    with open("velmora.yaml") as f:
        config = yaml.safe_load(f)
    asyncio.run(AnalyzerAgent(config).run())
)PY";
}

std::string create_researcher_agent_code() {
  return R"PY(#!/usr/bin/env python3
"""Research agent with Neo4j integration and API"""

import asyncio
import logging
import os
from datetime import datetime

import yaml
from aiohttp import web
from neo4j import GraphDatabase

logging.basicConfig(level=logging.INFO)


class ResearcherAgent:
    """Research agent that processes questions and manages findings"""

    def __init__(self, config):
        self.config = config
        self.name = config["name"]
        self.port = int(os.environ.get("AGENT_PORT") or config.get("port") or 8000)
        self.logger = logging.getLogger(self.name)
        self.driver = None
        self.queue = []
        self.findings = []
        self.started = datetime.now()

    def connect_db(self):
        """Connect to Neo4j database"""
        database = self.config.get("database") or {}
        uri = f"bolt://localhost:{database.get('bolt_port', 7687)}"
        password = (database.get("auth") or {}).get("password")
        self.driver = GraphDatabase.driver(uri, auth=("neo4j", password))
        self.logger.info(f"Connected to database at {uri}")

    def query(self, cypher, parameters=None):
        """Execute Cypher query"""
        with self.driver.session() as session:
            result = session.run(cypher, parameters or {})
            return [dict(record) for record in result]

    async def research_loop(self):
        """Main research processing loop"""
        self.logger.info("Research loop started")
        while True:
            if self.queue:
                question = self.queue.pop(0)
                self.logger.info(f"Processing: {question}")
                try:
                    evidence = self.query(
                        "MATCH (n) WHERE n.text CONTAINS $question "
                        "RETURN n LIMIT 10",
                        {"question": question},
                    )
                    finding = {
                        "id": len(self.findings) + 1,
                        "question": question,
                        "evidence_count": len(evidence),
                        "confidence": 0.7 if evidence else 0.3,
                        "timestamp": datetime.now().isoformat(),
                    }
                    self.findings.append(finding)
                    self.query(
                        "CREATE (f:Finding {id: $id, question: $question, "
                        "confidence: $confidence, timestamp: datetime()})",
                        finding,
                    )
                    self.logger.info(f"Created finding #{finding['id']}")
                except Exception as e:
                    self.logger.error(f"Research error: {e}")
            await asyncio.sleep(5)

    async def handle_request(self, request):
        """Handle API requests"""
        try:
            data = await request.json()
            action = data.get("action")
            if action == "status":
                reply = {
                    "name": self.name,
                    "queue_size": len(self.queue),
                    "findings_count": len(self.findings),
                    "uptime": str(datetime.now() - self.started),
                }
            elif action == "research":
                question = data.get("question")
                if question:
                    self.queue.append(question)
                    reply = {"status": "queued", "question": question}
                else:
                    reply = {"error": "No question provided"}
            elif action == "findings":
                reply = {"findings": self.findings[-10:]}
            else:
                reply = {"error": f"Unknown action: {action}"}
            return web.json_response(reply)
        except Exception as e:
            return web.json_response({"error": str(e)}, status=500)

    async def run(self):
        """Run the agent with research loop and API server"""
        self.connect_db()
        asyncio.create_task(self.research_loop())
        app = web.Application()
        app.router.add_post("/api", self.handle_request)
        runner = web.AppRunner(app)
        await runner.setup()
        self.logger.info(f"Starting API server on port {self.port}")
        await web.TCPSite(runner, "localhost", self.port).start()
        while True:
            await asyncio.sleep(3600)


if __name__ == "__main__":
    with open("velmora.yaml") as f:
        config = yaml.safe_load(f)
    asyncio.run(ResearcherAgent(config).run())
)PY";
}

}  // namespace velmora::commands::agent
