"""The shared library exports exactly the twelve zek_* functions."""
import subprocess
import sys

EXPECTED = {
    "zek_renderer_version", "zek_renderer_capabilities", "zek_scene_create_revision",
    "zek_scene_create", "zek_scene_destroy", "zek_scene_rgba8", "zek_scene_png",
    "zek_scene_pre32", "zek_render_rgba8", "zek_render_png", "zek_image_free",
    "zek_float_image_free",
}


def main(library):
    out = subprocess.run(["nm", "-D", "--defined-only", library], check=True,
                         capture_output=True, text=True).stdout
    exported = set()
    for line in out.splitlines():
        parts = line.split()
        if len(parts) >= 3:
            exported.add(parts[2].split("@")[0])
    functions = {line.split()[2].split("@")[0] for line in out.splitlines()
                 if len(line.split()) >= 3 and line.split()[1] == "T"}
    ok = True
    if exported != EXPECTED:
        print("unexpected exports:", sorted(exported - EXPECTED))
        print("missing exports:", sorted(EXPECTED - exported))
        ok = False
    if functions != EXPECTED:
        print("exports that are not functions:", sorted(exported - functions))
        ok = False
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
