import java.awt.BorderLayout;
import java.awt.GraphicsEnvironment;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import javax.swing.JFrame;
import javax.swing.JLabel;
import javax.swing.SwingConstants;
import javax.swing.SwingUtilities;
import javax.swing.Timer;

/**
 * Stand-in for the product's launcher: says that it started and where, leaves a
 * marker file in its working directory, and shows a small window for a while
 * when a display is there.
 */
public final class VtLauncher {
    public static final String MARKER = "launcher_started.txt";

    public static void main(String[] args) throws IOException {
        Path workingDir = Paths.get("").toAbsolutePath();
        String message = "Vantorel launcher started in " + workingDir;
        System.out.println(message);
        Files.write(workingDir.resolve(MARKER), (workingDir + "\n").getBytes(StandardCharsets.UTF_8));

        if (GraphicsEnvironment.isHeadless()) {
            return;
        }
        SwingUtilities.invokeLater(() -> {
            JFrame frame = new JFrame("Vantorel launcher");
            frame.add(new JLabel(message, SwingConstants.CENTER), BorderLayout.CENTER);
            frame.setSize(520, 120);
            frame.setLocationRelativeTo(null);
            frame.setDefaultCloseOperation(JFrame.DISPOSE_ON_CLOSE);
            frame.setVisible(true);
            new Timer(8000, e -> frame.dispose()).start();
        });
    }
}
