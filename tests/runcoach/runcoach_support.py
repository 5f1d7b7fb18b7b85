"""A concrete trainer that records its calls, and an orchestration that records what the start-up asks of it."""

from korva_core.networking.network_mgr import NetworkMgr
from korva_core.orchestration.orchestration import Orchestration
from korva_core.runcoach import RunCoach


class RecordingTrainer(RunCoach):
    """Supplies every abstract operation (and ``init_simulator`` and ``_close``); each call is journalled as
    ("call", name, *args)."""

    def __init__(self, config={}, journal=None):
        self.journal = journal if journal is not None else []
        super().__init__(config)

    def _note(self, name, *args):
        self.journal.append(("call", name, *args))

    def train(self, orchestration, train_cycles):
        self._note("train", train_cycles)

    async def _train(self, orchestration, train_cycles):
        self._note("_train", train_cycles)

    async def init_cluster(self, trainer_custom_modules=None, trainer_custom_dependencies=None):
        self._note("init_cluster", trainer_custom_modules, trainer_custom_dependencies)

    async def init_simulator(self):
        self._note("init_simulator")

    def _init_network_mgr(self, config):
        return NetworkMgr()

    def _init_env_mgr(self, actor_network_mgr):
        self._note("_init_env_mgr", actor_network_mgr)
        return "env-manager"

    async def _create_executable_orchestration(self, orchestration, top_agent):
        return None

    def is_running(self):
        return False

    def close(self):
        self._note("close")

    def _handle_signal_interrupt(self, signal, frame):
        self._note("signal", signal)

    def postprocess(self, orchestration, postprocess_config):
        return None

    async def _close(self):
        self._note("_close")
        return "closed"


class JournalOrchestration(Orchestration):
    """The real model; the calls the start-up makes on it are journalled as ("orch", name, *args)."""

    journal = None
    order_error = None      # raised by get_training_order

    @classmethod
    def make(cls, journal, definition=None, **attrs):
        model = cls.from_json(definition or {"id": "42", "agents": [
            {"name": "walk", "teacher": {"url": "file:///t/walk.py", "remote": True, "dependencies": ["numpy"]}}]})
        model.journal = journal
        for name, value in attrs.items():
            setattr(model, name, value)
        return model

    def _note(self, name, *args):
        self.journal.append(("orch", name, *args))

    async def init(self):
        self._note("init")
        await super().init()

    def get_id(self):
        self._note("get_id")
        return super().get_id()

    def set_active_directory(self, path):
        self._note("set_active_directory", path)
        super().set_active_directory(path)

    def validate(self):
        self._note("validate")
        return super().validate()

    def build_graph(self):
        self._note("build_graph")
        return super().build_graph()

    def get_training_order(self):
        self._note("get_training_order")
        if self.order_error is not None:
            raise self.order_error
        return super().get_training_order()

    def get_remote_loaded_modules(self):
        self._note("get_remote_loaded_modules")
        return super().get_remote_loaded_modules()

    def get_remote_dependencies(self):
        self._note("get_remote_dependencies")
        return super().get_remote_dependencies()
