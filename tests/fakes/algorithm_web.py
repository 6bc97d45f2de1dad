"""The web layer of an algorithm container, for the tests: requests and Socket.IO command
events become calls of the server tasks on the task queue; events the tasks publish on the
message queue reach the connected clients.

    python algorithm_web.py PORT

serves on 127.0.0.1:PORT (Socket.IO over long-polling, threads). Every request is a POST of a
JSON body mapping; the reply is the task's result as JSON, or {"error": text} with status 500
when the task itself failed. "/alive" answers the health task. Command events are handed to
their tasks without waiting, so pause and resume reach a running video task.
"""
import importlib
import sys

import flask
import flask_socketio

tasks = importlib.import_module("zorbel.computer_vision.object_detection.tasks")

# request path: (task, {body key: argument name})
REQUESTS = {
    "/set_version": ("set_version_task", {"version": "version"}),
    "/load_weights": ("load_weights", {"weights": "weights", "device": "device"}),
    "/to_cpu": ("to_cpu", {}),
    "/to_gpu": ("to_gpu", {}),
    "/unload": ("unload", {}),
    "/detect": ("detect", {"image": "image_path"}),
    "/set": ("set", {"inference_config": "inference_config"}),
    "/alive": ("alive", {}),
}
TRAIN_KEYS = ("dataset", "experiment", "hyperparameters", "weights", "kwargs")
# command event: (task, {payload key: argument name})
COMMANDS = {
    "start_video_detection": ("start_video_detection_task", {"video": "video_path"}),
    "detect_video": ("detect_video_task", {"video": "video_path"}),
    "pause_video_detection": ("pause_video_detection_task", {}),
    "resume_video_detection": ("resume_video_detection_task", {}),
    "train": ("train_task", {key: key for key in TRAIN_KEYS}),
}

app = flask.Flask(__name__)
socketio = flask_socketio.SocketIO(app, message_queue=tasks.REDIS_URL, async_mode="threading")


def arguments(values, names):
    values = values if isinstance(values, dict) else {}
    return {argument: values[key] for key, argument in names.items() if key in values}


def request_handler(task_name, names):
    def handle():
        task = getattr(tasks, task_name)
        try:
            result = task.delay(**arguments(flask.request.get_json(silent=True), names)).get()
        except Exception as error:  # the task failed: say so rather than leave the caller waiting
            return flask.jsonify({"error": str(error)}), 500
        return flask.jsonify(result)

    handle.__name__ = task_name
    return handle


def command_handler(task_name, names):
    def handle(payload=None):
        getattr(tasks, task_name).delay(**arguments(payload, names))

    return handle


for path, (task_name, names) in REQUESTS.items():
    app.add_url_rule(path, view_func=request_handler(task_name, names), methods=["POST"])
for event, (task_name, names) in COMMANDS.items():
    socketio.on_event(event, command_handler(task_name, names))

if __name__ == "__main__":
    socketio.run(app, host="127.0.0.1", port=int(sys.argv[1]), allow_unsafe_werkzeug=True,
                 log_output=False)
