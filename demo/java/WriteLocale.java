import java.io.FileOutputStream;
import java.io.IOException;
import java.io.ObjectOutputStream;
import java.util.Locale;

/**
 * Writes a serialised java.util.Locale, as the product does for the user's
 * language. Arguments: output file, language, country (may be empty);
 * with no language the default locale of this runtime is written.
 */
public final class WriteLocale {
    public static void main(String[] args) throws IOException {
        Locale locale = args.length >= 3 ? new Locale(args[1], args[2])
                      : args.length == 2 ? new Locale(args[1])
                      : Locale.getDefault();
        try (ObjectOutputStream out = new ObjectOutputStream(new FileOutputStream(args[0]))) {
            out.writeObject(locale);
        }
    }
}
