"""A black box refuses instance and output paths holding a NUL byte as open() does."""
import pytest

from kelvane.blackbox import SystemBlackBox


def test_instance_and_output_paths_with_a_nul_are_refused(tmp_path):
    program = tmp_path / "p.sh"
    program.write_text("#!/bin/sh\necho \"$1\"\n")
    program.chmod(0o755)
    box = SystemBlackBox([str(program), SystemBlackBox.Instance])
    with pytest.raises(ValueError, match="^embedded null byte$"):
        box.run(str(tmp_path / "i") + "\0x")
    with pytest.raises(ValueError, match="^embedded null byte$"):
        box.run(str(tmp_path / "i"), stdout=str(tmp_path / "out") + "\0x")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["p.sh"]
